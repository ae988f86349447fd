/*
 * Carries one status, set at construction, from whoever raises the event to the handlers that
 * share the object.
 */
#pragma once
// The arguments of a connection's ServiceClosed event.
#include <cstdint>

#include "platform/runtime/object.h"

namespace platform::appmodel {

enum class AppServiceClosedStatus : std::int32_t { Completed = 0, Canceled = 1, ResourceLimitsExceeded = 2, Unknown = 3 };

class AppServiceClosedEventArgs final : public rt::implements<AppServiceClosedEventArgs> {
 public:
  explicit AppServiceClosedEventArgs(AppServiceClosedStatus status) : status_(status) {}
  AppServiceClosedStatus Status() const noexcept { return status_; }

 private:
  // Never changes after construction, so handlers can read it without a lock.
  const AppServiceClosedStatus status_;
};

}  // namespace platform::appmodel
