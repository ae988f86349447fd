#pragma once
// The application's window. On Linux the window is the terminal: activating it
// shows it, which writes the lines of text its content shows to standard output.
// There is one window per process; it is used on the user-interface thread.
#include <functional>
#include <string_view>

#include "platform/ui/ui_element.h"

namespace platform::ui {

class Window final : public rt::implements<Window> {
 public:
  static const char16_t* RuntimeClassName() { return u"Windows.UI.Xaml.Window"; }
  static rt::com_ptr<Window> Current();

  rt::com_ptr<UIElement> Content() const { return content_; }
  void Content(rt::com_ptr<UIElement> content) { content_ = std::move(content); }
  // Shows the window (brings it to the front when it is shown already): its
  // content's text, one line each.
  void Activate();
  bool Visible() const noexcept { return visible_; }

 private:
  rt::com_ptr<UIElement> content_;
  bool visible_ = false;
};

namespace test {
// Replaces the current window by a new, empty one.
void ResetCurrentWindow();
// Where an activated window writes its text; empty restores standard output.
void SetWindowOutput(std::function<void(std::string_view)> output);
}  // namespace test

}  // namespace platform::ui
