#pragma once
// The interface of the activation tests' component library.
#include "platform/runtime/object.h"

namespace test_component {

class IWidget : public virtual rt::IInspectable {
 public:
  virtual int Value() const = 0;
};

}  // namespace test_component
