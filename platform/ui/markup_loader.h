#pragma once
// Markup loading: reads a component's XAML file and builds its elements.
//
// "ms-appx:///PATH" addresses PATH in the application's package folder, the
// folder of the program's file (PATH may not leave it: no "." or ".." segments,
// no empty segment, no backslash). The file is XML in the presentation
// namespace; the directives (Class, Name, ConnectionId) come from the XAML
// namespace, under any prefix. Both namespaces are this platform's own URNs:
//
//   <Page x:Class="Vendor.App.MainPage" xmlns="...presentation" xmlns:x="...xaml">
//     <TextBlock x:Name="title" x:ConnectionId="1" Text="Hello"/>
//   </Page>
//
// The root element is a Page and the component must be one; x:Class, when
// given, must be the component's runtime-class name. The page's one child
// element becomes its content. Elements known: TextBlock (Text). Every element
// with x:ConnectionId is handed to the component's IComponentConnector::Connect
// (when it implements it); a failure of Connect ends the loading.
//
// Failures (hresult_error): E_INVALIDARG for an address that is not a package
// file, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the file cannot be read,
// E_XAMLPARSEFAILED for markup that breaks the rules above, with the reason as
// message.
#include <optional>
#include <string>

#include "platform/runtime/hstring.h"
#include "platform/ui/application.h"

namespace platform::ui {

inline constexpr char kXamlPresentationNamespace[] = "urn:platform-ui:xaml:presentation";
inline constexpr char kXamlNamespace[] = "urn:platform-ui:xaml";

// The file an "ms-appx:///" address names.
std::string ResolvePackageUri(const rt::hstring& uri);

void LoadMarkup(const rt::com_ptr<rt::IInspectable>& component, const rt::hstring& uri, ComponentResourceLocation location);

namespace test {
// Uses folder as the package folder instead; nullopt restores the program's folder.
void SetPackageFolder(std::optional<std::string> folder);
}  // namespace test

}  // namespace platform::ui
