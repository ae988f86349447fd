#pragma once
// The base of everything a window, frame or page can show, and the interface
// through which the markup loader hands named elements to their component.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/object.h"

namespace platform::ui {

class UIElement : public virtual rt::IInspectable {
 public:
  // The terminal's rendering: appends the lines of text the element shows.
  virtual void RenderText(std::vector<std::u16string>& lines) const = 0;
};

class IComponentConnector : public virtual rt::IInspectable {
 public:
  // Called by the markup loader for each element that carries a connection id.
  virtual void Connect(std::int32_t connectionId, const rt::com_ptr<rt::IInspectable>& target) = 0;
  // The connector for compiled bindings of that element, or null.
  virtual rt::com_ptr<IComponentConnector> GetBindingConnector(std::int32_t connectionId,
                                                               const rt::com_ptr<rt::IInspectable>& target) = 0;
};

}  // namespace platform::ui
