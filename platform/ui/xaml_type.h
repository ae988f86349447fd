#pragma once
// Type information that an application gives the framework: the types its
// markup and navigation use, found by type name or by full name. The framework
// creates pages through it.
#include <functional>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/ui/type_name.h"

namespace platform::ui {

class IXamlType : public virtual rt::IInspectable {
 public:
  virtual rt::hstring FullName() const = 0;
  virtual TypeName UnderlyingType() const = 0;
  // The type it derives from, or null.
  virtual rt::com_ptr<IXamlType> BaseType() const = 0;
  virtual bool IsConstructible() const = 0;
  // A new object of the type; fails with E_NOTIMPL when it is not constructible.
  virtual rt::com_ptr<rt::IInspectable> ActivateInstance() const = 0;
};

struct XmlnsDefinition {
  rt::hstring XmlNamespace;
  rt::hstring Namespace;
};

class IXamlMetadataProvider : public virtual rt::IInspectable {
 public:
  // The type's information, or null when the provider does not know it.
  virtual rt::com_ptr<IXamlType> GetXamlType(const TypeName& type) = 0;
  virtual rt::com_ptr<IXamlType> GetXamlType(const rt::hstring& fullName) = 0;
  virtual std::vector<XmlnsDefinition> GetXmlnsDefinitions() = 0;
};

// A framework type (kind Metadata) that an application's types build on; not constructible.
class XamlSystemBaseType final : public rt::implements<XamlSystemBaseType, IXamlType> {
 public:
  explicit XamlSystemBaseType(rt::hstring fullName) : name_(std::move(fullName)) {}
  rt::hstring FullName() const override { return name_; }
  TypeName UnderlyingType() const override { return {name_, TypeKind::Metadata}; }
  rt::com_ptr<IXamlType> BaseType() const override { return nullptr; }
  bool IsConstructible() const override { return false; }
  rt::com_ptr<rt::IInspectable> ActivateInstance() const override;

 private:
  rt::hstring name_;
};

// An application's own type (kind Custom), created by its activator.
class XamlUserType final : public rt::implements<XamlUserType, IXamlType> {
 public:
  using Activator = std::function<rt::com_ptr<rt::IInspectable>()>;
  // activator empty: not constructible.
  XamlUserType(rt::hstring fullName, rt::com_ptr<IXamlType> baseType, Activator activator)
      : name_(std::move(fullName)), base_(std::move(baseType)), activator_(std::move(activator)) {}
  rt::hstring FullName() const override { return name_; }
  TypeName UnderlyingType() const override { return {name_, TypeKind::Custom}; }
  rt::com_ptr<IXamlType> BaseType() const override { return base_; }
  bool IsConstructible() const override { return static_cast<bool>(activator_); }
  rt::com_ptr<rt::IInspectable> ActivateInstance() const override;

 private:
  rt::hstring name_;
  rt::com_ptr<IXamlType> base_;
  Activator activator_;
};

}  // namespace platform::ui
