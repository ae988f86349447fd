#include "platform/ui/xaml_type.h"

#include "platform/core/exception.h"

namespace platform::ui {

rt::com_ptr<rt::IInspectable> XamlSystemBaseType::ActivateInstance() const {
  throw platform::hresult_error(E_NOTIMPL);
}

rt::com_ptr<rt::IInspectable> XamlUserType::ActivateInstance() const {
  if (!activator_) throw platform::hresult_error(E_NOTIMPL);
  return activator_();
}

}  // namespace platform::ui
