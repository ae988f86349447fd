#include "platform/ui/window.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui {

namespace {

std::mutex& WindowLock() {
  static std::mutex lock;
  return lock;
}
rt::com_ptr<Window>& CurrentWindow() {
  static rt::com_ptr<Window> window;
  return window;
}
std::function<void(std::string_view)>& Output() {
  static std::function<void(std::string_view)> output;
  return output;
}

void Write(std::string_view text) {
  std::function<void(std::string_view)> output;
  {
    std::lock_guard lock(WindowLock());
    output = Output();
  }
  if (output) {
    output(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

rt::com_ptr<Window> Window::Current() {
  std::lock_guard lock(WindowLock());
  if (!CurrentWindow()) CurrentWindow() = rt::make<Window>();
  return CurrentWindow();
}

void Window::Activate() {
  std::vector<std::u16string> lines;
  if (content_) content_->RenderText(lines);
  std::string text;
  for (const auto& line : lines) text += rt::to_string(line) + "\n";
  visible_ = true;
  Write(text);
}

namespace test {

void ResetCurrentWindow() {
  rt::com_ptr<Window> old;
  std::lock_guard lock(WindowLock());
  old = std::exchange(CurrentWindow(), rt::make<Window>());
}

void SetWindowOutput(std::function<void(std::string_view)> output) {
  std::lock_guard lock(WindowLock());
  Output() = std::move(output);
}

}  // namespace test

}  // namespace platform::ui
