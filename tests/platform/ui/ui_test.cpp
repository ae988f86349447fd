/*
 * Checks how markup becomes a page, how a frame reaches a page, and how window and application
 * behave around them. The fixture gives each test an empty package folder and a string that
 * collects the window's output; these settings are global, like the current window and
 * application, so TearDown puts them all back. Markup tests write a file into the folder, load it
 * through Application::LoadComponent and read what the page noted in Connect. Navigation finds its
 * types through the current application, so such a test must create a TestApp first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/exception.h"
#include "platform/ui/application.h"
#include "platform/ui/frame.h"
#include "platform/ui/markup_loader.h"
#include "platform/ui/page.h"
#include "platform/ui/text_block.h"
#include "platform/ui/window.h"
#include "platform/ui/xaml_type.h"
#include "tests/support/failure_code.h"

namespace {

using namespace platform::ui;
using test_support::FailureCode;

class TestPage final : public Page, public IComponentConnector {
 public:
  static const char16_t* RuntimeClassName() { return u"Test.App.TestPage"; }
  rt::hstring GetRuntimeClassName() const override { return RuntimeClassName(); }
  // Notes the text at the moment of the call, so a test that finds it here also knows that the
  // Text attribute was applied before Connect ran.
  void Connect(std::int32_t id, const rt::com_ptr<rt::IInspectable>& target) override {
    connected.push_back({id, target.as<TextBlock>()->Text()});
  }
  rt::com_ptr<IComponentConnector> GetBindingConnector(std::int32_t, const rt::com_ptr<rt::IInspectable>&) override {
    return nullptr;
  }
  void OnNavigatedTo(const rt::com_ptr<NavigationEventArgs>& e) override { parameter = e->Parameter(); }

  std::vector<std::pair<std::int32_t, rt::hstring>> connected;
  rt::hstring parameter;
};

// An application that knows TestPage, and a type that cannot be constructed.
class TestApp final : public Application, public IXamlMetadataProvider {
 public:
  // The first type comes with a function that makes a page. The second is given only its name and
  // nothing to build an object with, so a test can navigate to a known type and still fail.
  TestApp() {
    types_.push_back(rt::make<XamlUserType>(TestPage::RuntimeClassName(), nullptr,
                                            [] { return rt::com_ptr<rt::IInspectable>(rt::make<TestPage>()); }));
    types_.push_back(rt::make<XamlSystemBaseType>(u"Windows.UI.Xaml.Controls.Page"));
  }
  rt::com_ptr<IXamlType> GetXamlType(const TypeName& type) override {
    for (auto& t : types_)
      if (t->UnderlyingType() == type) return t;
    return nullptr;
  }
  rt::com_ptr<IXamlType> GetXamlType(const rt::hstring& name) override {
    for (auto& t : types_)
      if (t->FullName() == name) return t;
    return nullptr;
  }
  std::vector<XmlnsDefinition> GetXmlnsDefinitions() override { return {}; }

 private:
  std::vector<rt::com_ptr<IXamlType>> types_;
};

class Ui : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seed and test name keep the folders of different tests apart. The name of a parameterised
    // test has a slash in it, such as AreRefused/not_xml, so the path can gain a level, and
    // create_directories makes every level that is needed.
    folder_ = std::filesystem::temp_directory_path() /
              ("ui_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same seed must go, since the missing_file row counts on
    // an empty folder.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    platform::ui::test::SetPackageFolder(folder_.string());
    platform::ui::test::ResetCurrentWindow();
    platform::ui::test::SetWindowOutput([this](std::string_view text) { shown_ += text; });
  }
  void TearDown() override {
    platform::ui::test::ResetCurrentWindow();
    platform::ui::test::ResetCurrentApplication();
    // The output function holds a pointer to this fixture, so it has to be taken away before the
    // fixture is destroyed.
    platform::ui::test::SetWindowOutput(nullptr);
    platform::ui::test::SetPackageFolder(std::nullopt);
    std::filesystem::remove_all(folder_);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // markup is loaded.
  void Write(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }

  std::filesystem::path folder_;
  std::string shown_;
};

// The start tag is left without its closing bracket, so that each test can append the bracket and
// a body of its own.
constexpr char kHead[] = R"(<Page x:Class="Test.App.TestPage" xmlns="urn:platform-ui:xaml:presentation" xmlns:x="urn:platform-ui:xaml")";

TEST_F(Ui, MarkupBuildsTheTextBlockAndConnectsIt) {
  Write("Page.xaml", std::string(kHead) + R"(>
  <!-- a comment -->
  <TextBlock x:Name="title" x:ConnectionId="7" Text="Hello, terminal"/>
</Page>)");
  auto page = rt::make<TestPage>();
  Application::LoadComponent(rt::com_ptr<rt::IInspectable>(page), u"ms-appx:///Page.xaml");
  ASSERT_EQ(page->connected.size(), 1u);
  EXPECT_EQ(page->connected[0].first, 7);
  EXPECT_EQ(page->connected[0].second, rt::hstring(u"Hello, terminal"));
  EXPECT_EQ(page->Content().as<TextBlock>()->Text(), rt::hstring(u"Hello, terminal"));
}

TEST_F(Ui, MarkupPrefixesAreResolvedByNamespace) {
  // The namespaces are those of kHead, but the prefixes differ: ui stands in for the default
  // namespace and d for x. A loader that matched the literal text x:ConnectionId would not find
  // the id here.
  Write("Page.xaml", R"(<ui:Page d:Class="Test.App.TestPage" xmlns:ui="urn:platform-ui:xaml:presentation" xmlns:d="urn:platform-ui:xaml">
  <ui:TextBlock d:ConnectionId="1" Text="prefixed"/></ui:Page>)");
  auto page = rt::make<TestPage>();
  Application::LoadComponent(rt::com_ptr<rt::IInspectable>(page), u"ms-appx:///Page.xaml");
  ASSERT_EQ(page->connected.size(), 1u);
  EXPECT_EQ(page->connected[0].second, rt::hstring(u"prefixed"));
}

struct MarkupFailure {
  const char* name;
  const char16_t* uri;
  std::string markup;  // written to Page.xaml; empty: no file
  HRESULT expected;
};

void PrintTo(const MarkupFailure& c, std::ostream* os) { *os << c.name; }

class MarkupFailures : public Ui, public ::testing::WithParamInterface<MarkupFailure> {};

TEST_P(MarkupFailures, AreRefused) {
  const auto& c = GetParam();
  // Rows with empty markup leave the folder empty. Those with a bad URI expect E_INVALIDARG rather
  // than the file-not-found code, so the URI has to be judged before the file is looked for.
  if (!c.markup.empty()) Write("Page.xaml", c.markup);
  auto page = rt::make<TestPage>();
  EXPECT_EQ(FailureCode([&] { Application::LoadComponent(rt::com_ptr<rt::IInspectable>(page), c.uri); }), c.expected);
  EXPECT_TRUE(page->connected.empty());
}

// Starts with the bracket that ends an open start tag, so that in another_class the class name is
// the only fault.
const std::string kBody = R"(><TextBlock x:ConnectionId="1" Text="t"/></Page>)";

// Each row's name becomes the end of a test name, so names must be unique and made of letters,
// digits and underscores. In connection_id_not_a_number, 1x begins with a valid number and is
// still refused, so the whole attribute value has to be numeric.
INSTANTIATE_TEST_SUITE_P(
    Ui, MarkupFailures,
    ::testing::ValuesIn(std::vector<MarkupFailure>{
        {.name = "missing_file", .uri = u"ms-appx:///Page.xaml", .markup = "", .expected = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {.name = "other_scheme", .uri = u"file:///Page.xaml", .markup = "", .expected = E_INVALIDARG},
        {.name = "path_leaves_package", .uri = u"ms-appx:///../Page.xaml", .markup = "", .expected = E_INVALIDARG},
        {.name = "empty_segment", .uri = u"ms-appx:///a//Page.xaml", .markup = "", .expected = E_INVALIDARG},
        {.name = "not_xml", .uri = u"ms-appx:///Page.xaml", .markup = "<Page", .expected = E_XAMLPARSEFAILED},
        {.name = "root_not_page", .uri = u"ms-appx:///Page.xaml",
         .markup = R"(<Grid xmlns="urn:platform-ui:xaml:presentation"/>)", .expected = E_XAMLPARSEFAILED},
        {.name = "page_of_another_namespace", .uri = u"ms-appx:///Page.xaml",
         .markup = R"(<Page xmlns="urn:other"/>)", .expected = E_XAMLPARSEFAILED},
        {.name = "another_class", .uri = u"ms-appx:///Page.xaml",
         .markup = R"(<Page x:Class="Test.App.Other" xmlns="urn:platform-ui:xaml:presentation" xmlns:x="urn:platform-ui:xaml")" + kBody,
         .expected = E_XAMLPARSEFAILED},
        {.name = "unknown_element", .uri = u"ms-appx:///Page.xaml",
         .markup = std::string(kHead) + R"(><Button x:ConnectionId="1"/></Page>)", .expected = E_XAMLPARSEFAILED},
        {.name = "unknown_attribute", .uri = u"ms-appx:///Page.xaml",
         .markup = std::string(kHead) + R"(><TextBlock x:ConnectionId="1" Colour="red"/></Page>)", .expected = E_XAMLPARSEFAILED},
        {.name = "connection_id_not_a_number", .uri = u"ms-appx:///Page.xaml",
         .markup = std::string(kHead) + R"(><TextBlock x:ConnectionId="1x"/></Page>)", .expected = E_XAMLPARSEFAILED},
        {.name = "two_children", .uri = u"ms-appx:///Page.xaml",
         .markup = std::string(kHead) + R"(><TextBlock Text="a"/><TextBlock x:ConnectionId="1"/></Page>)",
         .expected = E_XAMLPARSEFAILED},
        {.name = "text_content", .uri = u"ms-appx:///Page.xaml", .markup = std::string(kHead) + ">words</Page>",
         .expected = E_XAMLPARSEFAILED},
    }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Ui, AConnectFailureEndsTheLoading) {
  Write("Page.xaml", std::string(kHead) + R"(><TextBlock x:ConnectionId="1"/></Page>)");
  struct Refusing final : Page, IComponentConnector {
    void Connect(std::int32_t, const rt::com_ptr<rt::IInspectable>&) override {
      throw platform::hresult_error(E_NOINTERFACE);
    }
    rt::com_ptr<IComponentConnector> GetBindingConnector(std::int32_t, const rt::com_ptr<rt::IInspectable>&) override {
      return nullptr;
    }
  };
  // There is no x:Class here: Refusing does not report the name Test.App.TestPage, so a document
  // that names that class would already fail with E_XAMLPARSEFAILED and Connect would not be
  // reached.
  Write("Plain.xaml", std::string(R"(<Page xmlns="urn:platform-ui:xaml:presentation" xmlns:x="urn:platform-ui:xaml">)") +
                          R"(<TextBlock x:ConnectionId="1"/></Page>)");
  auto page = rt::make<Refusing>();
  EXPECT_EQ(FailureCode([&] { Application::LoadComponent(rt::com_ptr<rt::IInspectable>(page), u"ms-appx:///Plain.xaml"); }),
            E_NOINTERFACE);
}

TEST_F(Ui, FrameNavigatesThroughTheApplicationsTypes) {
  // Not used by name again, but the frame finds its types through the current application.
  auto app = rt::make<TestApp>();
  auto frame = rt::make<Frame>();
  std::vector<std::pair<rt::hstring, HRESULT>> failures;
  frame->NavigationFailed([&](const auto& sender, const auto& e) {
    EXPECT_EQ(sender.get(), static_cast<rt::IInspectable*>(frame.get()));
    failures.push_back({e->SourcePageType().Name, e->Exception()});
  });
  const TypeName testPage{TestPage::RuntimeClassName(), TypeKind::Custom};
  ASSERT_TRUE(frame->Navigate(testPage, u"launch arguments"));
  auto page = frame->Content().as<TestPage>();
  EXPECT_EQ(page->parameter, rt::hstring(u"launch arguments"));
  EXPECT_EQ(frame->CurrentSourcePageType(), testPage);

  // An unknown type and a framework type: the failure is raised and the page stays.
  EXPECT_FALSE(frame->Navigate({u"Test.App.Missing", TypeKind::Custom}));
  EXPECT_FALSE(frame->Navigate({u"Windows.UI.Xaml.Controls.Page", TypeKind::Metadata}));
  EXPECT_EQ(frame->Content().get(), static_cast<rt::IInspectable*>(page.get()));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], std::make_pair(rt::hstring(u"Test.App.Missing"), REGDB_E_CLASSNOTREG));
  EXPECT_EQ(failures[1].first, rt::hstring(u"Windows.UI.Xaml.Controls.Page"));
}

TEST_F(Ui, OneApplicationObjectAtATime) {
  auto app = rt::make<TestApp>();
  EXPECT_EQ(Application::Current().get(), static_cast<Application*>(app.get()));
  // The failed second construction must leave the first object as the current one, hence the same
  // check before and after.
  EXPECT_EQ(FailureCode([] { rt::make<TestApp>(); }), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(Application::Current().get(), static_cast<Application*>(app.get()));
}

TEST_F(Ui, WindowShowsItsTextWhenActivated) {
  auto window = Window::Current();
  auto frame = rt::make<Frame>();
  auto block = rt::make<TextBlock>();
  block->Text(u"first line");
  frame->Content(block);
  window->Content(frame);
  EXPECT_FALSE(window->Visible());
  // Setting the content, even through the frame, writes nothing; Activate does the output and ends
  // the text with a newline.
  EXPECT_EQ(shown_, "");
  window->Activate();
  EXPECT_TRUE(window->Visible());
  EXPECT_EQ(shown_, "first line\n");
}

TEST_F(Ui, SuspensionWaitsForItsDeferrals) {
  auto app = rt::make<TestApp>();
  rt::com_ptr<SuspendingDeferral> kept;
  // This handler keeps its deferral and returns, so the raise below reports false: the suspension
  // is still waiting.
  auto token = app->Suspending([&](const auto&, const auto& e) { kept = e->SuspendingOperation()->GetDeferral(); });
  EXPECT_FALSE(RaiseSuspending(app, 0));
  kept->Complete();
  kept->Complete();  // a second completion changes nothing
  // Passing the token removes the first handler. If it stayed, the next raise would make it take
  // another deferral that nobody completes, and the last check would fail.
  app->Suspending(token);
  app->Suspending([&](const auto&, const auto& e) { e->SuspendingOperation()->GetDeferral()->Complete(); });
  EXPECT_TRUE(RaiseSuspending(app, 0));
}

}  // namespace
