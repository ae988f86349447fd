/*
 * Builds the user interface at launch: a frame in the current window, a page inside it, then
 * activation. The same object answers type-information queries by forwarding them to one provider,
 * created at the first query and kept for later ones. A failed navigation is turned into an
 * exception.
 */
#include "app-service/App.h"

#include "app-service/MainPage.h"
#include "app-service/XamlMetaDataProvider.h"
#include "platform/core/exception.h"
#include "platform/ui/frame.h"
#include "platform/ui/window.h"

namespace GranitorSDK::Service::EntryApp {

using namespace platform::ui;

App::App() {
  InitializeComponent();
  // The application lives as long as its events: a plain pointer is enough.
  Suspending([this](const auto& sender, const auto& e) { OnSuspending(sender, e); });
}

void App::InitializeComponent() {
  if (!_contentLoaded) _contentLoaded = true;
}

void App::OnLaunched(const rt::com_ptr<LaunchActivatedEventArgs>& e) {
  auto window = Window::Current();
  // Content that is not a Frame gives null here as well, so it is replaced by a new frame below.
  rt::com_ptr<Frame> rootFrame = window->Content().try_as<Frame>();
  if (!rootFrame) {
    rootFrame = rt::make<Frame>();
    // Attached before the first Navigate, so that a failure of that very navigation already
    // reaches the handler.
    rootFrame->NavigationFailed([this](const auto& sender, const auto& args) { OnNavigationFailed(sender, args); });
    window->Content(rootFrame);
  }
  // A prelaunch leaves an empty, inactive frame behind; a later launch finds it, skips the set-up
  // above and goes on to the navigation.
  if (e->PrelaunchActivated()) return;
  if (!rootFrame->Content()) {
    rootFrame->Navigate(TypeName{MainPage::RuntimeClassName(), TypeKind::Custom}, e->Arguments());
  }
  window->Activate();
}

void App::OnNavigationFailed(const rt::com_ptr<rt::IInspectable>&, const rt::com_ptr<NavigationFailedEventArgs>& e) {
  throw platform::Exception("Failed to load Page " + rt::to_string(e->SourcePageType().Name));
}

void App::OnSuspending(const rt::com_ptr<rt::IInspectable>&, const rt::com_ptr<SuspendingEventArgs>& e) {
  auto deferral = e->SuspendingOperation()->GetDeferral();
  deferral->Complete();
}

rt::com_ptr<IXamlMetadataProvider> App::Provider() {
  if (!_provider) _provider = rt::make<XamlMetaDataProvider>();
  return _provider;
}

rt::com_ptr<IXamlType> App::GetXamlType(const TypeName& type) { return Provider()->GetXamlType(type); }

rt::com_ptr<IXamlType> App::GetXamlType(const rt::hstring& fullName) { return Provider()->GetXamlType(fullName); }

std::vector<XmlnsDefinition> App::GetXmlnsDefinitions() { return Provider()->GetXmlnsDefinitions(); }

}  // namespace GranitorSDK::Service::EntryApp
