#pragma once
// What a background task started for an app-service connection finds in its
// TriggerDetails: the service's name and the connection.
#include "platform/appmodel/app_service_connection.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

class AppServiceTriggerDetails final : public rt::implements<AppServiceTriggerDetails> {
 public:
  AppServiceTriggerDetails(rt::hstring name, rt::com_ptr<AppServiceConnection> connection)
      : name_(std::move(name)), connection_(std::move(connection)) {}

  const rt::hstring& Name() const noexcept { return name_; }
  const rt::com_ptr<platform::appmodel::AppServiceConnection>& AppServiceConnection() const noexcept {
    return connection_;
  }

 private:
  const rt::hstring name_;
  const rt::com_ptr<platform::appmodel::AppServiceConnection> connection_;
};

}  // namespace platform::appmodel
