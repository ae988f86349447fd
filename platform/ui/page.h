#pragma once
// A page: the unit a frame navigates to. Its content is the root element of its
// markup. An application's page derives from Page (and usually implements
// IComponentConnector for its named elements).
#include "platform/ui/navigation_event_args.h"
#include "platform/ui/ui_element.h"

namespace platform::ui {

class Page : public rt::implements<Page, UIElement> {
 public:
  static const char16_t* RuntimeClassName() { return u"Windows.UI.Xaml.Controls.Page"; }

  rt::com_ptr<UIElement> Content() const { return content_; }
  void Content(rt::com_ptr<UIElement> content) { content_ = std::move(content); }

  // Called by the frame once the page is its content.
  virtual void OnNavigatedTo(const rt::com_ptr<NavigationEventArgs>&) {}

  void RenderText(std::vector<std::u16string>& lines) const override {
    if (content_) content_->RenderText(lines);
  }

 protected:
  Page() = default;

 private:
  rt::com_ptr<UIElement> content_;
};

}  // namespace platform::ui
