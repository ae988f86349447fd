/*
 * Loads the page's markup at most once per page and keeps the text block that is handed over
 * through Connect.
 */
#include "app-service/MainPage.h"

#include "platform/ui/application.h"

namespace GranitorSDK::Service::EntryApp {

MainPage::MainPage() { InitializeComponent(); }

void MainPage::InitializeComponent() {
  if (_contentLoaded) return;
  // Set before the load, so that a call arriving while LoadComponent is still running returns at
  // once instead of loading again.
  _contentLoaded = true;
  platform::ui::Application::LoadComponent(rt::com_ptr<rt::IInspectable>::copy_from(this),
                                           kMarkup, platform::ui::ComponentResourceLocation::Application);
}

void MainPage::Connect(std::int32_t connectionId, const rt::com_ptr<rt::IInspectable>& target) {
  if (connectionId == 1) _textBlock = target.as<platform::ui::TextBlock>();
  _contentLoaded = true;
}

rt::com_ptr<platform::ui::IComponentConnector> MainPage::GetBindingConnector(std::int32_t,
                                                                             const rt::com_ptr<rt::IInspectable>&) {
  return nullptr;
}

}  // namespace GranitorSDK::Service::EntryApp
