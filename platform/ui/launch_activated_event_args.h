#pragma once
// The arguments of an application's launch.
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"

namespace platform::ui {

enum class ActivationKind { Launch = 0 };

// What the application was before this activation.
enum class ApplicationExecutionState { NotRunning = 0, Running = 1, Suspended = 2, Terminated = 3, ClosedByUser = 4 };

class LaunchActivatedEventArgs final : public rt::implements<LaunchActivatedEventArgs> {
 public:
  LaunchActivatedEventArgs(rt::hstring arguments, bool prelaunchActivated, ApplicationExecutionState previousExecutionState)
      : arguments_(std::move(arguments)), prelaunch_(prelaunchActivated), previous_(previousExecutionState) {}

  ActivationKind Kind() const noexcept { return ActivationKind::Launch; }
  rt::hstring Arguments() const { return arguments_; }
  // True when the platform starts the application ahead of a user's launch, without showing it.
  bool PrelaunchActivated() const noexcept { return prelaunch_; }
  ApplicationExecutionState PreviousExecutionState() const noexcept { return previous_; }

 private:
  rt::hstring arguments_;
  bool prelaunch_;
  ApplicationExecutionState previous_;
};

}  // namespace platform::ui
