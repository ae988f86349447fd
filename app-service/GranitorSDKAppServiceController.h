#pragma once
// The background task through which the application serves its app service.
// Run takes the task's deferral and attaches the handlers; every request on
// the connection is processed on its own and answered once; the first request
// creates the service registry that all later ones share; when the client
// closes the connection or the task is cancelled, the registry is disposed
// (switching the camera light off) and the task's deferral is completed.
//
// Requests and closing notifications may come on several threads at once: one
// lock keeps the registry's creation, its reading and its disposal apart, so
// that all requests share one registry and every registry made is disposed
// exactly once; a registry that a request makes after the closing is disposed
// when the last request in progress ends.
#include <cstddef>
#include <memory>
#include <mutex>

#include "app-service/GranitorServiceRepository.h"
#include "platform/appmodel/app_service_connection.h"
#include "platform/appmodel/background_task.h"
#include "platform/appmodel/value_set.h"
#include "platform/runtime/coroutine_task.h"
#include "platform/runtime/module.h"

namespace GranitorSDK::Service {

class GranitorSDKAppServiceController final
    : public rt::module_implements<GranitorSDKAppServiceController, platform::appmodel::IBackgroundTask> {
 public:
  static const char16_t* RuntimeClassName() { return u"GranitorSDK.Service.GranitorSDKAppServiceController"; }

  GranitorSDKAppServiceController() = default;

  // Returns as soon as the handlers are attached.
  void Run(const rt::com_ptr<platform::appmodel::IBackgroundTaskInstance>& taskInstance) override;

  // Yields the response set of one request set; every failure of the request's
  // processing becomes a failure response, so the operation itself fails only
  // when no response set can be made at all.
  rt::coroutine_task<platform::appmodel::ValueSet> ProcessAsync(platform::appmodel::ValueSet requestMessage);

 private:
  // Started per request and not awaited: it takes the message's deferral,
  // answers the request and completes the deferral, whatever fails; a failure
  // outside the processing (taking the deferral, sending) then ends the task,
  // whose unobserved failure the runtime reports.
  rt::coroutine_task<> OnRequestReceived(rt::com_ptr<platform::appmodel::AppServiceConnection> sender,
                                         rt::com_ptr<platform::appmodel::AppServiceRequestReceivedEventArgs> args);
  void OnTaskCanceled(const rt::com_ptr<platform::appmodel::IBackgroundTaskInstance>& sender,
                      platform::appmodel::BackgroundTaskCancellationReason reason);
  void AppServiceconnection_ServiceClosed(const rt::com_ptr<platform::appmodel::AppServiceConnection>& sender,
                                          const rt::com_ptr<platform::appmodel::AppServiceClosedEventArgs>& args);
  // The closing body of both notifications.
  void Close();
  // A request in progress has built its response.
  void RequestLeft() noexcept;

  rt::com_ptr<platform::appmodel::BackgroundTaskDeferral> _backgroundTaskDeferral;
  rt::com_ptr<platform::appmodel::AppServiceConnection> _appServiceconnection;
  std::shared_ptr<GranitorServiceRepository> _repository;

  std::mutex _lock;  // guards the fields above and below
  bool _closed = false;
  bool _deferralCompleted = false;
  std::size_t _requestsInProgress = 0;
};

}  // namespace GranitorSDK::Service
