/*
 * Starts the user-interface framework with a callback that creates the App.
 */
#include "app-service/Program.h"

#include "app-service/App.h"

namespace GranitorSDK::Service::EntryApp {

platform::ui::ApplicationInitializationCallback* Program::_startCallback = nullptr;

void Program::Main(const std::vector<std::string>&) {
  // A later call reuses the same callback, whose static storage keeps the reference given to Start
  // valid.
  if (!_startCallback) {
    // Never freed: it lives as long as the process.
    static platform::ui::ApplicationInitializationCallback callback =
        [](const rt::com_ptr<platform::ui::ApplicationInitializationCallbackParams>&) { rt::make<App>(); };
    _startCallback = &callback;
  }
  platform::ui::Application::Start(*_startCallback);
}

}  // namespace GranitorSDK::Service::EntryApp
