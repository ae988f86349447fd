#pragma once
// A device controller that records every call in order and fails where the test says.
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app-service/IMiscController.h"

namespace test_support {

class FakeMiscController final : public GranitorSDK::Service::IMiscController {
 public:
  // Calls as "IsOpened", "OpenAsync", "Close", "Dispose", "Get", "Set(6)".
  std::vector<std::string> Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

  bool opened = false;
  std::uint8_t time = 0;
  // Thrown by OpenAsync (through its task; consumed) or by every timer call; null: none.
  std::exception_ptr openFailure;
  std::exception_ptr timerFailure;

  bool IsOpened() const override {
    Record("IsOpened");
    return opened;
  }
  rt::coroutine_task<void> OpenAsync() override {
    Record("OpenAsync");
    if (std::exception_ptr f = std::exchange(openFailure, nullptr)) std::rethrow_exception(f);
    opened = true;
    co_return;
  }
  void Close() override {
    Record("Close");
    opened = false;
  }
  void Dispose() override {
    Record("Dispose");
    opened = false;
  }
  std::uint8_t GetUSBCameraLightAutoOffTime() override {
    Record("Get");
    if (timerFailure) std::rethrow_exception(timerFailure);
    return time;
  }
  void SetUSBCameraLightAutoOffTime(std::uint8_t sec) override {
    Record("Set(" + std::to_string(sec) + ")");
    if (timerFailure) std::rethrow_exception(timerFailure);
    time = sec;
  }

 private:
  void Record(std::string call) const {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex lock_;
  mutable std::vector<std::string> calls_;
};

}  // namespace test_support
