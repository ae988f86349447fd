#pragma once
// A text block: one text, shown as it is.
#include "platform/runtime/hstring.h"
#include "platform/ui/ui_element.h"

namespace platform::ui {

class TextBlock final : public rt::implements<TextBlock, UIElement> {
 public:
  static const char16_t* RuntimeClassName() { return u"Windows.UI.Xaml.Controls.TextBlock"; }

  rt::hstring Text() const { return text_; }
  void Text(rt::hstring text) { text_ = std::move(text); }

  void RenderText(std::vector<std::u16string>& lines) const override { lines.push_back(text_.str()); }

 private:
  rt::hstring text_;
};

}  // namespace platform::ui
