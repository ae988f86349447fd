#pragma once
// The application object of a user launch: puts a frame into the window and
// shows MainPage in it. It answers the framework's type-information queries.
#include "platform/ui/application.h"
#include "platform/ui/navigation_event_args.h"
#include "platform/ui/xaml_type.h"

namespace GranitorSDK::Service::EntryApp {

class App final : public platform::ui::Application, public platform::ui::IXamlMetadataProvider {
 public:
  static const char16_t* RuntimeClassName() { return u"GranitorSDK.Service.EntryApp.App"; }

  // Becomes the process's application (fails while another one is current).
  App();
  rt::hstring GetRuntimeClassName() const override { return RuntimeClassName(); }

  void InitializeComponent();

  // The window's frame (a new one unless the content is a Frame already); then,
  // unless it is a prelaunch, MainPage in it if it is empty, and the window activated.
  void OnLaunched(const rt::com_ptr<platform::ui::LaunchActivatedEventArgs>& e) override;
  // Fails with "Failed to load Page " and the page type's full name.
  void OnNavigationFailed(const rt::com_ptr<rt::IInspectable>& sender,
                          const rt::com_ptr<platform::ui::NavigationFailedEventArgs>& e);
  // Saves nothing: completes the suspension's deferral at once.
  void OnSuspending(const rt::com_ptr<rt::IInspectable>& sender,
                    const rt::com_ptr<platform::ui::SuspendingEventArgs>& e);

  rt::com_ptr<platform::ui::IXamlType> GetXamlType(const platform::ui::TypeName& type) override;
  rt::com_ptr<platform::ui::IXamlType> GetXamlType(const rt::hstring& fullName) override;
  std::vector<platform::ui::XmlnsDefinition> GetXmlnsDefinitions() override;

 private:
  rt::com_ptr<platform::ui::IXamlMetadataProvider> Provider();

  bool _contentLoaded = false;
  rt::com_ptr<platform::ui::IXamlMetadataProvider> _provider;
};

}  // namespace GranitorSDK::Service::EntryApp
