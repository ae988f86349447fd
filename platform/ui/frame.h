#pragma once
// A frame: shows one page at a time and navigates to a page type, creating the
// page through the current application's type information. Used on the
// user-interface thread only.
#include "platform/ui/event.h"
#include "platform/ui/navigation_event_args.h"
#include "platform/ui/type_name.h"
#include "platform/ui/ui_element.h"

namespace platform::ui {

class Frame final : public rt::implements<Frame, UIElement> {
 public:
  static const char16_t* RuntimeClassName() { return u"Windows.UI.Xaml.Controls.Frame"; }

  rt::com_ptr<rt::IInspectable> Content() const { return content_; }
  void Content(rt::com_ptr<rt::IInspectable> content) { content_ = std::move(content); }
  // The type of the page the last successful navigation showed (empty name before).
  TypeName CurrentSourcePageType() const { return current_; }

  // Creates a page of sourcePageType (the current application, as
  // IXamlMetadataProvider, must know the type and be able to construct it),
  // makes it the content and calls its OnNavigatedTo with parameter. When the
  // page cannot be made the content stays as it was, NavigationFailed is raised
  // (a handler's failure reaches the caller) and the result is false.
  bool Navigate(const TypeName& sourcePageType, const rt::hstring& parameter = {});

  event_token NavigationFailed(event<NavigationFailedEventArgs>::handler handler) {
    return navigationFailed_.add(std::move(handler));
  }
  void NavigationFailed(event_token token) { navigationFailed_.remove(token); }

  void RenderText(std::vector<std::u16string>& lines) const override;

 private:
  rt::com_ptr<rt::IInspectable> content_;
  TypeName current_{{}, TypeKind::Custom};
  event<NavigationFailedEventArgs> navigationFailed_;
};

}  // namespace platform::ui
