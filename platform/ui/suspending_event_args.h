#pragma once
// The arguments of an application's Suspending event. A handler that still has
// work to do takes a deferral and completes it when done; the suspension waits
// (bounded) until every deferral taken is completed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/runtime/object.h"

namespace platform::ui {

class SuspendingOperation;

class SuspendingDeferral final : public rt::implements<SuspendingDeferral> {
 public:
  explicit SuspendingDeferral(rt::com_ptr<SuspendingOperation> operation) : operation_(std::move(operation)) {}
  // Releases the suspension; a second call does nothing.
  void Complete();

 private:
  std::mutex lock_;
  rt::com_ptr<SuspendingOperation> operation_;
};

class SuspendingOperation final : public rt::implements<SuspendingOperation> {
 public:
  rt::com_ptr<SuspendingDeferral> GetDeferral();

  // For the platform: true once no deferral is outstanding, waiting up to timeout.
  bool WaitForDeferrals(std::chrono::milliseconds timeout);

 private:
  friend class SuspendingDeferral;
  void DeferralCompleted();
  std::mutex lock_;
  std::condition_variable completed_;
  std::uint32_t outstanding_ = 0;
};

class SuspendingEventArgs final : public rt::implements<SuspendingEventArgs> {
 public:
  SuspendingEventArgs() : operation_(rt::make<platform::ui::SuspendingOperation>()) {}
  rt::com_ptr<platform::ui::SuspendingOperation> SuspendingOperation() const { return operation_; }

 private:
  rt::com_ptr<platform::ui::SuspendingOperation> operation_;
};

}  // namespace platform::ui
