/*
 * Drives the entry application and its page through launching, navigation, markup loading,
 * suspension and type lookup. A launch puts a Frame into the current window, navigates it to
 * MainPage unless it already has content, and activates the window; a prelaunch stops after making
 * the frame. The window's text output is collected in a string, so tests can tell what was shown
 * and how often. Window, application, output and package folder are shared by the process, so the
 * fixture resets them.
 */
#include <gtest/gtest.h>

#include <string>

#include "app-service/App.h"
#include "app-service/MainPage.h"
#include "platform/core/exception.h"
#include "platform/ui/frame.h"
#include "platform/ui/markup_loader.h"
#include "platform/ui/text_block.h"
#include "platform/ui/window.h"
#include "tests/support/failure_code.h"

namespace {

using namespace GranitorSDK::Service::EntryApp;
using namespace platform::ui;
using test_support::FailureCode;

// Name and kind count together: the same name with the Metadata kind finds no type.
const TypeName kMainPage{u"GranitorSDK.Service.EntryApp.MainPage", TypeKind::Custom};

rt::com_ptr<LaunchActivatedEventArgs> Launch(bool prelaunch) {
  return rt::make<LaunchActivatedEventArgs>(u"", prelaunch,
                                            prelaunch ? ApplicationExecutionState::NotRunning
                                                      : ApplicationExecutionState::Running);
}

// The markup is the one installed beside the test program (bin/MainPage.xaml).
class EntryAppPage : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ui::test::ResetCurrentWindow();
    // The callback holds a pointer to this fixture, so it has to be removed in TearDown before the
    // fixture is destroyed.
    platform::ui::test::SetWindowOutput([this](std::string_view text) { shown_ += text; });
    app_ = rt::make<App>();
  }
  void TearDown() override {
    platform::ui::test::ResetCurrentWindow();
    platform::ui::test::ResetCurrentApplication();
    platform::ui::test::SetWindowOutput(nullptr);
    // Restores the folder here, and not in the test that changes it, so that it also happens when
    // that test ends early.
    platform::ui::test::SetPackageFolder(std::nullopt);
  }
  // Gives null when the window holds something other than a Frame, so callers check it before use.
  rt::com_ptr<Frame> RootFrame() { return Window::Current()->Content().try_as<Frame>(); }

  rt::com_ptr<App> app_;
  std::string shown_;
};

TEST_F(EntryAppPage, PrelaunchMakesTheFrameThenTheLaunchShowsMainPage) {
  app_->OnLaunched(Launch(true));
  auto frame = RootFrame();
  ASSERT_TRUE(frame);
  // A prelaunch neither navigates nor activates, so there is a frame but nothing in it and nothing
  // shown.
  EXPECT_FALSE(frame->Content());
  EXPECT_FALSE(Window::Current()->Visible());
  EXPECT_EQ(shown_, "");

  app_->OnLaunched(Launch(false));
  // The launch has to reuse the prelaunched frame, not replace it.
  EXPECT_EQ(RootFrame(), frame);
  auto page = frame->Content().try_as<MainPage>();
  ASSERT_TRUE(page);
  EXPECT_EQ(frame->CurrentSourcePageType(), kMainPage);
  EXPECT_TRUE(Window::Current()->Visible());
  ASSERT_TRUE(page->textBlock());
  // Comparing the complete output shows that the text was written exactly once over both launches.
  EXPECT_EQ(shown_, rt::to_string(page->textBlock()->Text()) + "\n");
  // With an empty text the comparison above would be satisfied by a bare newline.
  EXPECT_FALSE(page->textBlock()->Text().empty());
}

TEST_F(EntryAppPage, ALaunchOntoAFrameShowingAPageDoesNotNavigate) {
  auto frame = rt::make<Frame>();
  auto shown = rt::make<TextBlock>();
  shown->Text(u"already here");
  frame->Content(shown);
  Window::Current()->Content(frame);
  app_->OnLaunched(Launch(false));
  EXPECT_EQ(RootFrame(), frame);
  // Content is held as IInspectable, so the text block is cast to that before the two pointers are
  // compared.
  EXPECT_EQ(frame->Content().get(), static_cast<rt::IInspectable*>(shown.get()));
  EXPECT_TRUE(Window::Current()->Visible());
  // Skipping the navigation does not skip the activation, so the content that was already there is
  // shown.
  EXPECT_EQ(shown_, "already here\n");
}

TEST_F(EntryAppPage, ContentThatIsNotAFrameIsReplaced) {
  Window::Current()->Content(rt::make<TextBlock>());
  app_->OnLaunched(Launch(false));
  auto frame = RootFrame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->Content().try_as<MainPage>());
}

TEST_F(EntryAppPage, ASecondInitializeComponentLoadsNothing) {
  auto page = rt::make<MainPage>();
  auto block = page->textBlock();
  ASSERT_TRUE(block);
  // Making the page has already loaded its markup. The content is cleared by hand so that a second
  // load would give itself away by filling it again.
  page->Content(nullptr);
  page->InitializeComponent();
  EXPECT_FALSE(page->Content());
  EXPECT_EQ(page->textBlock(), block);
}

TEST_F(EntryAppPage, ConnectTakesOnlyATextBlockForId1) {
  auto page = rt::make<MainPage>();
  auto block = page->textBlock();
  // Id 1 is converted to a TextBlock and another type throws. The check of textBlock() further
  // down shows that neither this failure nor the unknown id 2 changed the field.
  EXPECT_EQ(FailureCode([&] { page->Connect(1, rt::make<Frame>()); }), E_NOINTERFACE);
  page->Connect(2, rt::make<TextBlock>());
  EXPECT_EQ(page->textBlock(), block);
  auto other = rt::make<TextBlock>();
  page->Connect(1, other);
  EXPECT_EQ(page->textBlock(), other);
  EXPECT_FALSE(page->GetBindingConnector(1, other));
}

TEST_F(EntryAppPage, AFailedNavigationEndsWithThePagesName) {
  // The prelaunch supplies a frame that has not navigated yet, so the failure below comes from the
  // missing page alone.
  app_->OnLaunched(Launch(true));
  try {
    RootFrame()->Navigate({u"GranitorSDK.Service.EntryApp.Missing", TypeKind::Custom});
    FAIL() << "no failure";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to load Page GranitorSDK.Service.EntryApp.Missing");
  }
}

TEST_F(EntryAppPage, MarkupThatCannotBeLoadedFailsTheLaunch) {
  platform::ui::test::SetPackageFolder("/nonexistent-package-folder");
  try {
    app_->OnLaunched(Launch(false));
    FAIL() << "no failure";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to load Page GranitorSDK.Service.EntryApp.MainPage");
  }
  // The failure leaves OnLaunched before the window is activated.
  EXPECT_FALSE(Window::Current()->Visible());
}

TEST_F(EntryAppPage, SuspensionCompletesItsDeferralAtOnce) { EXPECT_TRUE(RaiseSuspending(app_, 0)); }

TEST_F(EntryAppPage, TypeInformation) {
  auto page = app_->GetXamlType(kMainPage);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->IsConstructible());
  EXPECT_TRUE(page->ActivateInstance().try_as<MainPage>());
  // Looking up by name and by TypeName has to return the same object, not an equal copy.
  EXPECT_EQ(app_->GetXamlType(rt::hstring(u"GranitorSDK.Service.EntryApp.MainPage")), page);
  EXPECT_EQ(page->BaseType()->FullName(), rt::hstring(u"Windows.UI.Xaml.Controls.Page"));
  // The framework base types are known for their place in the hierarchy but cannot be constructed,
  // and they are found with the Metadata kind, unlike the application's own page.
  for (const char16_t* name : {u"Windows.UI.Xaml.Controls.Page", u"Windows.UI.Xaml.Controls.UserControl"}) {
    auto type = app_->GetXamlType(rt::hstring(name));
    ASSERT_TRUE(type);
    EXPECT_FALSE(type->IsConstructible());
    EXPECT_EQ(app_->GetXamlType(TypeName{name, TypeKind::Metadata}), type);
  }
  EXPECT_FALSE(app_->GetXamlType(rt::hstring(u"GranitorSDK.Service.EntryApp.App")));
  EXPECT_FALSE(app_->GetXamlType(TypeName{u"GranitorSDK.Service.EntryApp.MainPage", TypeKind::Metadata}));
  EXPECT_TRUE(app_->GetXmlnsDefinitions().empty());
}

}  // namespace
