#pragma once
// The application's one page: a text block, loaded from the page's markup.
#include "platform/ui/page.h"
#include "platform/ui/text_block.h"

namespace GranitorSDK::Service::EntryApp {

class MainPage final : public platform::ui::Page, public platform::ui::IComponentConnector {
 public:
  static const char16_t* RuntimeClassName() { return u"GranitorSDK.Service.EntryApp.MainPage"; }
  static constexpr char16_t kMarkup[] = u"ms-appx:///MainPage.xaml";

  // Loads the markup (InitializeComponent); fails with the markup's failure.
  MainPage();
  rt::hstring GetRuntimeClassName() const override { return RuntimeClassName(); }

  // Loads the markup the first time only.
  void InitializeComponent();
  // Connection id 1 is the text block "textBlock" (E_NOINTERFACE for a target
  // that is not a TextBlock); other ids store nothing.
  void Connect(std::int32_t connectionId, const rt::com_ptr<rt::IInspectable>& target) override;
  // The page has no compiled bindings: null.
  rt::com_ptr<platform::ui::IComponentConnector> GetBindingConnector(std::int32_t connectionId,
                                                                     const rt::com_ptr<rt::IInspectable>& target) override;

  rt::com_ptr<platform::ui::TextBlock> textBlock() const { return _textBlock; }

 private:
  rt::com_ptr<platform::ui::TextBlock> _textBlock;
  bool _contentLoaded = false;
};

}  // namespace GranitorSDK::Service::EntryApp
