#pragma once
// Background tasks: the class a package names as a task's entry point
// implements IBackgroundTask; the system activates it and calls Run with the
// task's instance. The task runs until Run has returned and every deferral
// taken from the instance is completed.
#include <cstdint>
#include <functional>

#include "platform/appmodel/background_task_deferral.h"
#include "platform/appmodel/event.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

enum class BackgroundTaskCancellationReason : std::int32_t {
  Abort = 0,
  Terminating = 1,
  LoggingOff = 2,
  ServicingUpdate = 3,
  IdleTask = 4,
  Uninstall = 5,
  ConditionLoss = 6,
  SystemPolicy = 7,
  QuietHoursEntered = 8,
  ExecutionTimeExceeded = 9,
  ResourceRevocation = 10,
  EnergySaver = 11,
};

class IBackgroundTaskInstance;

using BackgroundTaskCanceledEventHandler =
    std::function<void(const rt::com_ptr<IBackgroundTaskInstance>& sender, BackgroundTaskCancellationReason reason)>;

class IBackgroundTaskInstance : public virtual rt::IInspectable {
 public:
  virtual rt::com_ptr<BackgroundTaskDeferral> GetDeferral() = 0;
  virtual event_token Canceled(BackgroundTaskCanceledEventHandler handler) = 0;
  virtual void Canceled(event_token token) = 0;
  // What started the task: AppServiceTriggerDetails for an app-service
  // connection; another object or none otherwise.
  virtual rt::com_ptr<rt::IInspectable> TriggerDetails() const = 0;
};

class IBackgroundTask : public virtual rt::IInspectable {
 public:
  virtual void Run(const rt::com_ptr<IBackgroundTaskInstance>& taskInstance) = 0;
};

}  // namespace platform::appmodel
