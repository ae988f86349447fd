#pragma once
// What the allocation-failure loops share: the two ways of failing the Nth allocation (the
// platform heap's hook, or the replaced operator new of failing_new.cpp), and a device that
// forwards to a peer whose own allocations are not counted.
#include <cstdint>
#include <utility>

#include "platform/core/heap.h"
#include "platform/devices/IDeviceIoControl.h"
#include "platform/runtime/object.h"
#include "tests/support/failing_new.h"

namespace test_support {

enum class Hook { Heap, OperatorNew };

// Arms one of the two hooks for the Nth allocation from now; Disarm tells whether it was reached.
class FailureHook {
 public:
  explicit FailureHook(Hook hook) : hook_(hook) {}
  void Arm(unsigned n) {
    if (hook_ == Hook::Heap) {
      failedBefore_ = platform::test::FailedHeapAllocations();
      platform::test::FailHeapAllocation(n);
    } else {
      FailNthNew(n);
    }
  }
  bool Disarm() {
    if (hook_ == Hook::OperatorNew) return StopFailingNew();
    platform::test::FailHeapAllocation(0);
    return platform::test::FailedHeapAllocations() != failedBefore_;
  }

 private:
  Hook hook_;
  long failedBefore_ = 0;
};

// Forwards to the peer (the simulated driver): its own allocations are not the system's.
class UncountedPeerDevice final : public rt::implements<UncountedPeerDevice, rt::devices::IDeviceIoControl> {
 public:
  explicit UncountedPeerDevice(rt::com_ptr<rt::devices::IDeviceIoControl> peer) : peer_(std::move(peer)) {}
  HRESULT DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input, std::uint32_t inputSize,
                              std::uint8_t* output, std::uint32_t outputSize,
                              std::uint32_t* bytesReturned) override {
    NewNotCounted peer;
    return peer_->DeviceIoControlSync(controlCode, input, inputSize, output, outputSize, bytesReturned);
  }

 private:
  rt::com_ptr<rt::devices::IDeviceIoControl> peer_;
};

}  // namespace test_support
