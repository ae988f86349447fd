#include "app-service/GranitorServiceRepository.h"

#include <gtest/gtest.h>

namespace {

using GranitorSDK::Service::GranitorServiceRepository;

TEST(GranitorServiceRepository, NewRegistryHoldsTheCameraLightService) {
  GranitorServiceRepository registry;
  ASSERT_EQ(registry.Services().size(), 1u);
  EXPECT_EQ(registry.Services()[0]->ServiceName(), rt::hstring(u"CameraLight"));
  EXPECT_EQ(&registry.Services(), &registry.Services());
  registry.Dispose();  // never opened: the switch-off fails and is contained
  EXPECT_TRUE(registry.Services().empty());
  registry.Dispose();
  EXPECT_TRUE(registry.Services().empty());
}

}  // namespace
