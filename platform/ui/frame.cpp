#include "platform/ui/frame.h"

#include <exception>

#include "platform/core/exception.h"
#include "platform/ui/application.h"
#include "platform/ui/page.h"
#include "platform/ui/xaml_type.h"

namespace platform::ui {

namespace {

rt::com_ptr<Page> MakePage(const TypeName& type) {
  auto provider = Application::Current().try_as<IXamlMetadataProvider>();
  if (!provider) throw platform::hresult_error(E_UNEXPECTED);
  auto info = provider->GetXamlType(type);
  if (!info || !info->IsConstructible()) throw platform::hresult_error(REGDB_E_CLASSNOTREG);
  return info->ActivateInstance().as<Page>();
}

}  // namespace

bool Frame::Navigate(const TypeName& sourcePageType, const rt::hstring& parameter) {
  rt::com_ptr<Page> page;
  HRESULT failure = S_OK;
  try {
    page = MakePage(sourcePageType);
  } catch (...) {
    failure = platform::to_hresult(std::current_exception());
  }
  if (!page) {
    navigationFailed_(rt::com_ptr<rt::IInspectable>::copy_from(this),
                      rt::make<NavigationFailedEventArgs>(sourcePageType, failure));
    return false;
  }
  content_ = page;
  current_ = sourcePageType;
  page->OnNavigatedTo(rt::make<NavigationEventArgs>(sourcePageType, parameter));
  return true;
}

void Frame::RenderText(std::vector<std::u16string>& lines) const {
  if (auto element = content_.try_as<UIElement>()) element->RenderText(lines);
}

}  // namespace platform::ui
