/*
 * Keeps a small table of three XAML types, filled once by the constructor, and answers lookups by
 * type name or by full name with a linear search. A name outside the table gives null, not an
 * exception.
 */
#include "app-service/XamlMetaDataProvider.h"

#include "app-service/MainPage.h"

namespace GranitorSDK::Service::EntryApp {

XamlMetaDataProvider::XamlMetaDataProvider() {
  auto userControl = rt::make<platform::ui::XamlSystemBaseType>(u"Windows.UI.Xaml.Controls.UserControl");
  auto page = rt::make<platform::ui::XamlSystemBaseType>(u"Windows.UI.Xaml.Controls.Page");
  // Made after page, which it takes as an argument. The lambda creates a new MainPage at each
  // call.
  auto mainPage = rt::make<platform::ui::XamlUserType>(
      MainPage::RuntimeClassName(), page, [] { return rt::com_ptr<rt::IInspectable>(rt::make<MainPage>()); });
  _types = {page, userControl, mainPage};
}

rt::com_ptr<platform::ui::IXamlType> XamlMetaDataProvider::GetXamlType(const platform::ui::TypeName& type) {
  for (const auto& t : _types)
    if (t->UnderlyingType() == type) return t;
  return nullptr;
}

rt::com_ptr<platform::ui::IXamlType> XamlMetaDataProvider::GetXamlType(const rt::hstring& fullName) {
  for (const auto& t : _types)
    if (t->FullName() == fullName) return t;
  return nullptr;
}

}  // namespace GranitorSDK::Service::EntryApp
