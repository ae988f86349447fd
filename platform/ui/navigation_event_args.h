#pragma once
// The arguments of a frame's navigation events: a completed navigation (for
// the page) and a failed one (for NavigationFailed handlers).
#include "platform/core/hresult.h"
#include "platform/runtime/object.h"
#include "platform/ui/type_name.h"

namespace platform::ui {

class NavigationEventArgs final : public rt::implements<NavigationEventArgs> {
 public:
  NavigationEventArgs(TypeName sourcePageType, rt::hstring parameter)
      : type_(std::move(sourcePageType)), parameter_(std::move(parameter)) {}
  TypeName SourcePageType() const { return type_; }
  // The navigation parameter (navigation parameters are texts here).
  rt::hstring Parameter() const { return parameter_; }

 private:
  TypeName type_;
  rt::hstring parameter_;
};

class NavigationFailedEventArgs final : public rt::implements<NavigationFailedEventArgs> {
 public:
  NavigationFailedEventArgs(TypeName sourcePageType, HRESULT exception)
      : type_(std::move(sourcePageType)), exception_(exception) {}
  TypeName SourcePageType() const { return type_; }
  // Why the page could not be made.
  HRESULT Exception() const { return exception_; }
  bool Handled() const { return handled_; }
  void Handled(bool value) { handled_ = value; }

 private:
  TypeName type_;
  HRESULT exception_;
  bool handled_ = false;
};

}  // namespace platform::ui
