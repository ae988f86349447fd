/*
 * Serves the requests of one app-service connection for as long as its background task lives. Run
 * attaches the handlers; each request is then parsed, matched to a service by name, executed and
 * answered. The requests share one service registry, created on demand and disposed of on closing.
 * Since requests can overlap each other and the closing, _lock guards the registry, the request
 * count and the closing flags, and it is released before any co_await or disposal.
 */
#include "app-service/GranitorSDKAppServiceController.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "app-service/GeneralDetailCode.h"
#include "app-service/GranitorSDKServiceException.h"
#include "app-service/RequestMessage.h"
#include "app-service/ResponseMessage.h"
#include "platform/appmodel/app_service_trigger_details.h"
#include "platform/globalization/compare.h"

namespace GranitorSDK::Service {
namespace {

using namespace platform::appmodel;

GranitorSDKServiceException InvalidRequestParameter() {
  return GranitorSDKServiceException(true, ServiceCode::General,
                                     static_cast<std::uint16_t>(GeneralDetailCode::InvalidRequestParameter));
}

// The closing body has no use for a disposal's failure: the registry is gone
// either way, and the task's deferral must still be completed.
void DisposeContained(GranitorServiceRepository& repository) noexcept {
  try {
    repository.Dispose();
  } catch (...) {
  }
}

// General/Unknown, built without ResponseMessage for when building the
// response set itself failed.
ValueSet UnknownFailureSet() {
  ValueSet set;
  set.Insert(ResponseMessage::ErrorCodeKey, PropertyValue::CreateString(u"80010000"));
  set.Insert(ResponseMessage::ResponseDataKey, PropertyValue());
  return set;
}

}  // namespace

void GranitorSDKAppServiceController::Run(const rt::com_ptr<IBackgroundTaskInstance>& taskInstance) {
  {
    // Without a deferral the task would end when Run returns. It is stored before the Canceled
    // handler is attached, so that a cancellation finds it in Close and can complete it.
    auto deferral = taskInstance->GetDeferral();
    std::lock_guard guard(_lock);
    _backgroundTaskDeferral = std::move(deferral);
  }
  taskInstance->Canceled([this](const rt::com_ptr<IBackgroundTaskInstance>& sender,
                                BackgroundTaskCancellationReason reason) { OnTaskCanceled(sender, reason); });
  auto details = taskInstance->TriggerDetails().try_as<AppServiceTriggerDetails>();
  if (!details) return;  // not started for a connection: live on until cancelled
  auto connection = details->AppServiceConnection();
  {
    std::lock_guard guard(_lock);
    _appServiceconnection = connection;
  }
  connection->RequestReceived([this](const rt::com_ptr<AppServiceConnection>& sender,
                                     const rt::com_ptr<AppServiceRequestReceivedEventArgs>& args) {
    OnRequestReceived(sender, args);
  });
  connection->ServiceClosed([this](const rt::com_ptr<AppServiceConnection>& sender,
                                   const rt::com_ptr<AppServiceClosedEventArgs>& args) {
    AppServiceconnection_ServiceClosed(sender, args);
  });
}

rt::coroutine_task<> GranitorSDKAppServiceController::OnRequestReceived(
    rt::com_ptr<AppServiceConnection>, rt::com_ptr<AppServiceRequestReceivedEventArgs> args) {
  // The request outlives the handler's return: it keeps the controller.
  auto self = rt::com_ptr<GranitorSDKAppServiceController>::copy_from(this);
  rt::com_ptr<AppServiceDeferral> messageDeferral;
  std::exception_ptr failure;
  try {
    messageDeferral = args->GetDeferral();
    rt::com_ptr<AppServiceRequest> request = args->Request();
    // Stays empty when ProcessAsync throws. The substitute is sent after the inner catch, since a
    // handler cannot contain co_await.
    std::optional<ValueSet> response;
    try {
      response = co_await ProcessAsync(request->Message());
    } catch (...) {
      // Only making the response set itself can fail here.
    }
    if (!response) response = UnknownFailureSet();
    co_await request->SendResponseAsync(*response);  // the status is not examined
  } catch (...) {
    // Taking the deferral, reading the request or sending failed. The
    // platform answers a request that ends without a response itself.
    failure = std::current_exception();
  }
  // Completed after a failure as well, and before the rethrow; it is null only if taking it did
  // not succeed.
  if (messageDeferral) messageDeferral->Complete();
  // Nobody awaits this task: the runtime reports the failure instead of dropping it.
  if (failure) std::rethrow_exception(failure);
}

// Failures of parsing, lookup and the service itself end up in the response, so the client
// receives them as an answer. What can still escape is a failure to build that response, which
// OnRequestReceived covers.
rt::coroutine_task<ValueSet> GranitorSDKAppServiceController::ProcessAsync(ValueSet requestMessage) {
  auto self = rt::com_ptr<GranitorSDKAppServiceController>::copy_from(this);
  {
    std::lock_guard guard(_lock);
    ++_requestsInProgress;
  }
  // Counts the request out on every way out of the coroutine, exceptions included. It is declared
  // after self and so destroyed before it, which keeps the controller alive during RequestLeft.
  struct Leave {
    GranitorSDKAppServiceController* controller;
    ~Leave() { controller->RequestLeft(); }
  } leave{this};

  std::optional<ResponseMessage> response;
  try {
    {
      std::lock_guard guard(_lock);
      // A request that arrives after Close creates a registry anew; RequestLeft disposes of that
      // one.
      if (!_repository) _repository = std::make_shared<GranitorServiceRepository>();
    }
    std::optional<RequestMessage> request;
    if (!RequestMessage::TryParse(&requestMessage, request)) throw InvalidRequestParameter();
    std::vector<std::shared_ptr<IGranitorSDKService>> services;
    {
      std::lock_guard guard(_lock);
      // Close can take the registry away between the two locked blocks. The exception is then
      // answered like any other failure.
      if (!_repository) throw std::logic_error("the service registry was disposed");
      // The list holds shared pointers, so the search and the execution can run without the lock,
      // and the chosen service object stays in existence even if Close drops the registry
      // meanwhile.
      services = _repository->Services();
    }
    std::shared_ptr<IGranitorSDKService> chosen;
    // An absent name and an unknown one end alike, in InvalidRequestParameter; among equal names
    // the first in registry order wins.
    if (const auto& name = request->ServiceName()) {
      for (const auto& service : services) {
        if (platform::globalization::CompareIgnoreCase(*name, service->ServiceName()) == 0) {
          chosen = service;
          break;
        }
      }
    }
    if (!chosen) throw InvalidRequestParameter();
    ServiceResult result = co_await chosen->ExecuteAsync(request->ToServiceParameter());
    response.emplace(result.ResultData());
  } catch (...) {
    response.emplace(std::current_exception());
  }
  co_return response->ToValueSet();
}

// Disposes of a registry created after Close, once the last request has left. With two requests in
// progress, the first to leave lowers the count to 1 and keeps it for the other; the second
// reaches 0 and takes it.
void GranitorSDKAppServiceController::RequestLeft() noexcept {
  std::shared_ptr<GranitorServiceRepository> orphan;
  {
    std::lock_guard guard(_lock);
    --_requestsInProgress;
    if (_closed && _requestsInProgress == 0) orphan = std::move(_repository);
  }
  if (orphan) DisposeContained(*orphan);
}

void GranitorSDKAppServiceController::OnTaskCanceled(const rt::com_ptr<IBackgroundTaskInstance>&,
                                                     BackgroundTaskCancellationReason) {
  Close();
}

void GranitorSDKAppServiceController::AppServiceconnection_ServiceClosed(const rt::com_ptr<AppServiceConnection>&,
                                                                         const rt::com_ptr<AppServiceClosedEventArgs>&) {
  Close();
}

// Cancellation and the closing of the connection both lead here, so it can run twice;
// _deferralCompleted makes sure the deferral is completed once. Requests in progress are not
// waited for.
void GranitorSDKAppServiceController::Close() {
  std::shared_ptr<GranitorServiceRepository> repository;
  rt::com_ptr<BackgroundTaskDeferral> deferral;
  {
    std::lock_guard guard(_lock);
    _closed = true;
    repository = std::move(_repository);
    _repository = nullptr;
    if (_backgroundTaskDeferral && !_deferralCompleted) {
      _deferralCompleted = true;
      deferral = _backgroundTaskDeferral;
    }
  }
  // Disposal comes before the deferral's completion, because the platform may end the task as soon
  // as that is complete.
  if (repository) DisposeContained(*repository);
  if (deferral) deferral->Complete();
}

}  // namespace GranitorSDK::Service
