#pragma once
// The name of a type as the user-interface framework passes it around (a page
// type to navigate to, for one): its full name and where it comes from.
#include "platform/runtime/hstring.h"

namespace platform::ui {

enum class TypeKind { Primitive = 0, Metadata = 1, Custom = 2 };

struct TypeName {
  rt::hstring Name;
  TypeKind Kind = TypeKind::Custom;
  friend bool operator==(const TypeName&, const TypeName&) = default;
};

}  // namespace platform::ui
