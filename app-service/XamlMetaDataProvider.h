#pragma once
// The application's type information: the types its markup and navigation use.
// "Windows.UI.Xaml.Controls.Page" and "Windows.UI.Xaml.Controls.UserControl"
// are framework types; "GranitorSDK.Service.EntryApp.MainPage" is the
// application's own, made with its parameterless constructor.
#include <vector>

#include "platform/ui/xaml_type.h"

namespace GranitorSDK::Service::EntryApp {

class XamlMetaDataProvider final : public rt::implements<XamlMetaDataProvider, platform::ui::IXamlMetadataProvider> {
 public:
  XamlMetaDataProvider();

  // A type of another kind than the one named, or of another name, is not known: null.
  rt::com_ptr<platform::ui::IXamlType> GetXamlType(const platform::ui::TypeName& type) override;
  rt::com_ptr<platform::ui::IXamlType> GetXamlType(const rt::hstring& fullName) override;
  // None.
  std::vector<platform::ui::XmlnsDefinition> GetXmlnsDefinitions() override { return {}; }

 private:
  std::vector<rt::com_ptr<platform::ui::IXamlType>> _types;
};

}  // namespace GranitorSDK::Service::EntryApp
