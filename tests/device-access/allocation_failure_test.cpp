// Allocation-failure loop over CMisc on the simulated driver: for each operation, the Nth
// allocation fails, N = 1, 2, 3 ... until a run completes without reaching it. Once through the
// process heap's hook (the component's request buffers, the session object, the cipher
// context) and once through a replaced global operator new that fails the Nth allocation on
// any thread (objects, strings, pool work, continuations). Every run must end with the
// operation's specified result or failure code, or succeed with the right data; it leaves no
// heap block, no component object and no open driver session behind, and the object it used
// still works afterwards.
//
// The simulated driver is the peer, not the system under test: while it handles a call, its
// thread's allocations are neither counted nor failed (test_support::UncountedPeerDevice).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device-access/CMisc.h"
#include "device-access/CMiscCommon.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/core/exception.h"
#include "platform/core/heap.h"
#include "platform/runtime/module.h"
#include "platform/runtime/thread_pool.h"
#include "simulator/SysifDriver.h"
#include "tests/support/allocation_failure.h"
#include "tests/support/eventually.h"

namespace Veldaris::Devices::Misc {
class CMiscTestPeer {
 public:
  static std::weak_ptr<MiscCommon::CMiscCommon> Session(CMisc& m) { return m.m_MiscSession; }
};
}  // namespace Veldaris::Devices::Misc

namespace {

using namespace Veldaris::Devices::Misc;
using simulator::SysifDriver;
using Peer = CMiscTestPeer;
using Bytes = rt::com_ptr<rt::IVector<std::uint8_t>>;
using Texts = rt::com_ptr<rt::IVector<rt::hstring>>;

constexpr std::uint8_t kUnwritten = 0xAA;
constexpr std::uint8_t kTimeOnDriver = 37;
constexpr std::uint8_t kTimeSet = 42;
constexpr char16_t kUnsetText[] = u"unset";
constexpr char kModel[] = "Model-7";
constexpr char kBiosVersion[] = "V1.02";
constexpr char16_t kSavedCopyFailed[] = u"CMisc::CallMiscFunction: HeapAlloc failed\n";
constexpr char16_t kTransportFailed[] = u"CMisc::CallMiscFunction: DeviceIoControl failed.\n";
constexpr char16_t kBiosBufferFailed[] = u"CMisc::CCMisc::GetModelNumber: HeapAlloc failed.";

using test_support::FailureHook;
using test_support::Hook;
enum class Op { OpenDriver, GetTime, SetTime, ModelText, BiosVersion, CloseDriver };

// How one run ended: the call failed as a whole with `thrown`, or returned `result`.
struct Outcome {
  HRESULT thrown = S_OK;
  MiscError result = MISC_SUCCESS;
  const char16_t* text = nullptr;  // GetErrorString afterwards (checked under the heap hook)
  bool operator==(const Outcome& o) const { return thrown == o.thrown && result == o.result; }
};
void PrintTo(const Outcome& o, std::ostream* os) {
  if (o.thrown != S_OK) *os << "failure 0x" << std::hex << std::uint32_t(o.thrown) << std::dec;
  else *os << "MiscError " << o.result;
}

constexpr Outcome kOutOfMemory = {.thrown = E_OUTOFMEMORY};

struct OperationCase {
  const char* name = nullptr;
  Op op = Op::OpenDriver;
  // What the Nth failing HeapAlloc gives, N = 1, 2, ...; the next N completes.
  std::vector<Outcome> heap;
  // What a failing operator new may give; success is always allowed, with the right data.
  std::vector<Outcome> underNew = {kOutOfMemory};
};

const OperationCase kOperations[] = {
    {.name = "OpenDriver",
     .op = Op::OpenDriver,
     // The session object, the handshake's work buffer, the cipher context.
     .heap = {kOutOfMemory, {.result = MISC_NO_MEMORY}, {.result = MISC_NO_MEMORY}},
     // Opening the device out of memory is a failure to open it.
     .underNew = {kOutOfMemory, {.result = MISC_UNKNOWN}}},
    {.name = "GetUSBCameraLightAutoOffTime",
     .op = Op::GetTime,
     // The saved request, the request message, the request capsule, the reply capsule.
     .heap = {{.result = MISC_NO_MEMORY, .text = kSavedCopyFailed},
              {.result = MISC_UNKNOWN, .text = kTransportFailed},
              {.result = MISC_UNKNOWN, .text = kTransportFailed},
              {.result = MISC_UNKNOWN, .text = kTransportFailed}}},
    {.name = "SetUSBCameraLightAutoOffTime",
     .op = Op::SetTime,
     .heap = {{.result = MISC_NO_MEMORY, .text = kSavedCopyFailed},
              {.result = MISC_UNKNOWN, .text = kTransportFailed},
              {.result = MISC_UNKNOWN, .text = kTransportFailed},
              {.result = MISC_UNKNOWN, .text = kTransportFailed}}},
    // The UTF-16 buffer.
    {.name = "GetModelNumberOfTheModel", .op = Op::ModelText, .heap = {kOutOfMemory}},
    // The five-byte copy, then the UTF-16 buffer.
    {.name = "GetModelNumberOfTheBiosVersion",
     .op = Op::BiosVersion,
     .heap = {{.result = MISC_NO_MEMORY, .text = kBiosBufferFailed}, kOutOfMemory}},
    {.name = "CloseDriver", .op = Op::CloseDriver, .heap = {}},
};

struct LoopCase {
  std::string name;
  Hook hook = Hook::Heap;
  OperationCase operation;
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

std::vector<LoopCase> LoopCases() {
  std::vector<LoopCase> all;
  for (Hook hook : {Hook::Heap, Hook::OperatorNew})
    for (const OperationCase& op : kOperations) {
      const char* how = hook == Hook::Heap ? "WithTheHeapFailing" : "WithOperatorNewFailing";
      all.push_back({.name = std::string(op.name) + how, .hook = hook, .operation = op});
    }
  return all;
}

// A pool task's last reference may go a moment after its operation delivered the result: the
// pool thread that ran it may still be letting go of what it held.
using test_support::Eventually;

class AllocationFailureLoop : public testing::TestWithParam<LoopCase> {
 protected:
  static void SetUpTestSuite() {
    // No pool thread retires in the middle of a run.
    rt::test::SetThreadPoolIdleTimeout(std::chrono::hours(1));
  }
  void TearDown() override {
    platform::test::FailHeapAllocation(0);
    test_support::StopFailingNew();
  }

  // One run with the Nth allocation failing; true when it was reached.
  bool RunOnce(unsigned n, const OperationCase& c, FailureHook& hook);
};

// The objects of one run: a fresh driver, its publication and one CMisc.
struct RunObjects {
  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::devices::DeviceInterfacePublication publication =
      MiscCommon::PublishSystemInterfaceDevice(rt::make<test_support::UncountedPeerDevice>(driver));
  rt::com_ptr<CMisc> misc = rt::make<CMisc>();
  Bytes err = rt::single_threaded_vector<std::uint8_t>({kUnwritten});
  Bytes timer = rt::single_threaded_vector<std::uint8_t>({kUnwritten});
  Texts text = rt::single_threaded_vector<rt::hstring>({kUnsetText});
  std::vector<std::weak_ptr<MiscCommon::CMiscCommon>> sessions;
};

// A timer set and read back on an open session, unarmed.
void ExpectTheSessionServes(RunObjects& r, std::uint8_t seconds) {
  Bytes err = rt::single_threaded_vector<std::uint8_t>({kUnwritten});
  Bytes timer = rt::single_threaded_vector<std::uint8_t>({kUnwritten});
  EXPECT_EQ(r.misc->SetUSBCameraLightAutoOffTime(err, seconds), MISC_SUCCESS);
  EXPECT_EQ(err->GetAt(0), 0);
  EXPECT_EQ(r.misc->GetUSBCameraLightAutoOffTime(err, timer), MISC_SUCCESS);
  EXPECT_EQ(timer->GetAt(0), seconds);
  EXPECT_EQ(r.driver->Timer(), seconds);
}

bool AllocationFailureLoop::RunOnce(unsigned n, const OperationCase& c, FailureHook& hook) {
  SCOPED_TRACE("N = " + std::to_string(n));
  const Hook which = GetParam().hook;
  const long heapBlocks = platform::test::LiveHeapBlocks();
  std::optional<RunObjects> run;
  run.emplace();
  RunObjects& r = *run;
  r.driver->SetTimer(kTimeOnDriver);
  r.driver->SetModelNumberTexts({.id = "ID-1", .model = kModel, .serial = "SN-1", .biosVersion = kBiosVersion,
                                 .exBios = "", .wwanId = "", .configurationId = ""});
  switch (c.op) {
    case Op::OpenDriver: break;
    case Op::ModelText:
    case Op::BiosVersion: EXPECT_EQ(r.misc->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS); break;
    default: EXPECT_EQ(r.misc->OpenDriver().get(), MISC_SUCCESS); break;
  }
  r.sessions.push_back(Peer::Session(*r.misc));

  // The operation, with the hook armed; the test itself allocates nothing in this window.
  Outcome got;
  std::exception_ptr other;
  hook.Arm(n);
  try {
    switch (c.op) {
      case Op::OpenDriver: got.result = r.misc->OpenDriver().get(); break;
      case Op::GetTime: got.result = r.misc->GetUSBCameraLightAutoOffTime(r.err, r.timer); break;
      case Op::SetTime: got.result = r.misc->SetUSBCameraLightAutoOffTime(r.err, kTimeSet); break;
      case Op::ModelText: got.result = r.misc->GetModelNumber(MODEL_NO_MODEL, r.text); break;
      case Op::BiosVersion: got.result = r.misc->GetModelNumber(MODEL_NO_BIOSVERSION, r.text); break;
      case Op::CloseDriver: r.misc->CloseDriver(); break;
    }
  } catch (const platform::hresult_error& e) {
    got.thrown = e.code();
  } catch (...) {
    other = std::current_exception();
  }
  const bool reached = hook.Disarm();
  EXPECT_FALSE(other) << "a failure other than the platform's crossed the interface";
  r.sessions.push_back(Peer::Session(*r.misc));

  // The result: success when nothing failed; else the specified one.
  const bool succeeded = !other && got == Outcome{};
  if (!reached) {
    EXPECT_TRUE(succeeded) << testing::PrintToString(got);
  } else if (which == Hook::Heap) {
    if (n <= c.heap.size()) {
      EXPECT_EQ(got, c.heap[n - 1]);
      EXPECT_EQ(r.misc->GetErrorString(), rt::hstring(c.heap[n - 1].text));
    } else {
      ADD_FAILURE() << "a heap allocation the table does not know ended in " << testing::PrintToString(got);
    }
  } else if (!succeeded) {
    EXPECT_NE(std::find(c.underNew.begin(), c.underNew.end(), got), c.underNew.end())
        << testing::PrintToString(got);
  }

  // The data of a success; after a failure, what was left unwritten; either way the object works on.
  const bool deviceResult = got.thrown == S_OK;  // a MiscError, not a failure of the call
  switch (c.op) {
    case Op::OpenDriver:
      if (succeeded) {
        EXPECT_EQ(r.driver->EstablishedSessions(), 1u);
      } else {
        EXPECT_EQ(r.driver->OpenSessions(), 0u) << "a failed open leaves no session with the driver";
        r.misc->CloseDriver();
        EXPECT_EQ(r.misc->OpenDriver().get(), MISC_SUCCESS) << "the object opens again";
      }
      ExpectTheSessionServes(r, 9);
      break;
    case Op::GetTime:
    case Op::SetTime:
      if (succeeded) {
        EXPECT_EQ(r.err->GetAt(0), 0);
        EXPECT_EQ(r.timer->GetAt(0), c.op == Op::GetTime ? kTimeOnDriver : kUnwritten);
        EXPECT_EQ(r.driver->Timer(), c.op == Op::GetTime ? kTimeOnDriver : kTimeSet);
      } else if (deviceResult) {
        EXPECT_EQ(r.err->GetAt(0), kUnwritten);
        EXPECT_EQ(r.timer->GetAt(0), kUnwritten);
        if (which == Hook::Heap) {
          EXPECT_EQ(r.driver->Timer(), kTimeOnDriver) << "nothing was sent";
        }
      }
      ExpectTheSessionServes(r, 11);
      break;
    case Op::ModelText:
    case Op::BiosVersion: {
      const std::uint8_t type = c.op == Op::ModelText ? MODEL_NO_MODEL : MODEL_NO_BIOSVERSION;
      const rt::hstring text = rt::to_hstring(c.op == Op::ModelText ? kModel : kBiosVersion);
      EXPECT_EQ(r.text->GetAt(0), succeeded ? text : rt::hstring(kUnsetText));
      Texts again = rt::single_threaded_vector<rt::hstring>({kUnsetText});
      EXPECT_EQ(r.misc->GetModelNumber(type, again), MISC_SUCCESS);
      EXPECT_EQ(again->GetAt(0), text);
      break;
    }
    case Op::CloseDriver:
      if (succeeded) {
        EXPECT_TRUE(r.sessions.back().expired());
        EXPECT_EQ(r.driver->OpenSessions(), 0u);
      }
      break;
  }

  // Nothing left behind: the session with the driver, the session objects, the component
  // object, the heap blocks.
  r.misc->CloseDriver();
  EXPECT_EQ(r.driver->OpenSessions(), 0u);
  std::vector<std::weak_ptr<MiscCommon::CMiscCommon>> sessions = std::move(r.sessions);
  run.reset();
  EXPECT_TRUE(Eventually([&] { return rt::module_object_count.load() == 0; })) << "a CMisc is still alive";
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.expired(); });
  })) << "a session object is still alive";
  sessions.clear();  // the session's block goes with its last weak reference
  EXPECT_TRUE(Eventually([&] { return platform::test::LiveHeapBlocks() == heapBlocks; }))
      << platform::test::LiveHeapBlocks() - heapBlocks << " heap blocks left";
  return reached;
}

TEST_P(AllocationFailureLoop, EachFailedAllocationGivesItsResultAndLeavesNothingBehind) {
  const LoopCase& c = GetParam();
  FailureHook hook(c.hook);
  unsigned n = 1;
  for (;; ++n) {
    const bool reached = RunOnce(n, c.operation, hook);
    if (HasFailure()) return;  // the first failing N is the one to look at
    if (!reached) break;
  }
  RecordProperty("runs", static_cast<int>(n));
  std::cout << "[          ] " << c.name << ": " << n << " runs\n";
  if (c.hook == Hook::Heap) {
    EXPECT_EQ(n, c.operation.heap.size() + 1) << "every heap allocation of the operation is in the table";
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFailureLoop, testing::ValuesIn(LoopCases()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
