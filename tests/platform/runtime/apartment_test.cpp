/*
 * Runs a table of initialise and uninitialise steps on a new thread to check that the apartment
 * mode and its count are kept per thread.
 */
#include "platform/runtime/apartment.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Step {
  bool init;  // RoInitialize (else RoUninitialize)
  RO_INIT_TYPE mode;
  HRESULT expected;
};

TEST(RoInitialize, ModesPerThread) {
  // A refused mode change does not add to the count. The two successes at the start therefore need
  // two uninitialisations before the other mode is accepted.
  const std::vector<Step> steps = {
      {true, RO_INIT_MULTITHREADED, S_OK},
      {true, RO_INIT_MULTITHREADED, S_FALSE},
      {true, RO_INIT_SINGLETHREADED, RPC_E_CHANGED_MODE},
      {false, {}, S_OK},
      {true, RO_INIT_SINGLETHREADED, RPC_E_CHANGED_MODE},  // one initialisation is left
      {false, {}, S_OK},
      {true, RO_INIT_SINGLETHREADED, S_OK},
      {true, RO_INIT_MULTITHREADED, RPC_E_CHANGED_MODE},
      {true, RO_INIT_SINGLETHREADED, S_FALSE},
  };
  std::thread([&] {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].init) RoUninitialize();
      else EXPECT_EQ(RoInitialize(steps[i].mode), steps[i].expected) << "step " << i;
    }
  }).join();
  // Another thread starts uninitialised.
  std::thread([] { EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK); }).join();
}

}  // namespace
