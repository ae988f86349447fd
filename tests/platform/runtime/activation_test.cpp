/*
 * Tests activation of classes by name through a package manifest that maps class names to
 * libraries. The suite writes one manifest next to the test component, and the fixture points the
 * runtime at it before each test. Afterwards it removes that setting and asks for unused libraries
 * to be unloaded, so that a test does not inherit a loaded component. The tests cover a successful
 * activation, the error code of each kind of failure, and when the library may leave the process.
 */
#include "platform/runtime/activation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/runtime/test_component.h"

namespace {

namespace fs = std::filesystem;

// RTLD_NOLOAD yields a handle only if the library is already in the process and never loads it. A
// successful call still adds a reference, which dlclose must give back, or the check itself would
// keep the library loaded.
bool loaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

class Activation : public ::testing::Test {
 protected:
  // A manifest beside the component library, naming files relative to itself;
  // one per process, since test processes run side by side.
  static void SetUpTestSuite() {
    fs::path dir = fs::path(TEST_COMPONENT_PATH).parent_path();
    manifest_ = (dir / ("runtime_activation_test." + std::to_string(getpid()) + ".xml")).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it. Each raw string stops just after the opening quote of a Path
    // attribute, and the next one begins with its closing quote.
    std::ofstream(manifest_) << R"(<?xml version="1.0" encoding="utf-8"?>
<Package>
  <InProcessServer Path=")" << fs::path(TEST_COMPONENT_PATH).filename().string() << R"(">
    <ActivatableClass Id="Test.Runtime.Widget" ThreadingModel="both"/>
    <ActivatableClass Id="Test.Runtime.Refusing" ThreadingModel="both"/>
    <ActivatableClass Id="Test.Runtime.Unserved" ThreadingModel="both"/>
  </InProcessServer>
  <InProcessServer Path="libruntime_test_missing.so">
    <ActivatableClass Id="Test.Runtime.Missing" ThreadingModel="both"/>
  </InProcessServer>
  <InProcessServer Path=")" << fs::path(PLATFORM_RUNTIME_PATH).filename().string() << R"(">
    <ActivatableClass Id="Test.Runtime.NoEntry" ThreadingModel="both"/>
  </InProcessServer>
</Package>
)";
  }
  static void TearDownTestSuite() { fs::remove(manifest_); }
  void SetUp() override { rt::test::SetPackageManifestPath(manifest_); }
  // The test body has returned by now, so its local references to component objects are gone and
  // the library can be released.
  void TearDown() override {
    rt::test::SetPackageManifestPath(std::nullopt);
    rt::CoFreeUnusedLibraries();
  }
  // Static because the suite-level functions that create and remove the file have no test object.
  static inline std::string manifest_;
};

TEST_F(Activation, ActivatesAClassOfTheComponent) {
  auto widget = rt::ActivateInstance<test_component::IWidget>(u"Test.Runtime.Widget");
  EXPECT_EQ(widget->Value(), 42);
  EXPECT_EQ(widget->GetRuntimeClassName(), rt::hstring(u"Test.Runtime.Widget"));
}

TEST_F(Activation, Failures) {
  struct Case {
    const char16_t* name;
    HRESULT code;
  };
  // Each name fails at a different stage: no manifest entry, a library that does not serve the
  // listed class, a library file that does not exist, a library without the entry point, and a
  // class whose own error must reach the caller unchanged.
  for (Case c : {Case{u"Test.Runtime.Unknown", REGDB_E_CLASSNOTREG},
                 Case{u"Test.Runtime.Unserved", REGDB_E_CLASSNOTREG},  // listed, not served
                 Case{u"Test.Runtime.Missing", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
                 Case{u"Test.Runtime.NoEntry", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
                 Case{u"Test.Runtime.Refusing", E_ACCESSDENIED}}) {
    try {
      rt::ActivateInstance(c.name);
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE() << rt::to_string(c.name);
    } catch (const platform::hresult_error& e) {
      EXPECT_EQ(e.code(), c.code) << rt::to_string(c.name);
    }
  }
}

TEST_F(Activation, NoManifestMeansNoClass) {
  // A manifest path without a file gives the same code as an unlisted class.
  rt::test::SetPackageManifestPath(manifest_ + ".absent");
  try {
    rt::ActivateInstance(u"Test.Runtime.Widget");
    FAIL();
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), REGDB_E_CLASSNOTREG);
  }
}

TEST_F(Activation, LibraryIsUnloadedOnlyWhenItCanUnloadNow) {
  auto widget = rt::ActivateInstance<test_component::IWidget>(u"Test.Runtime.Widget");
  rt::weak_ref<test_component::IWidget> weak(widget);
  // The factory is held separately so that the widget and the factory can be released one at a
  // time below.
  auto factory = rt::GetActivationFactory(u"Test.Runtime.Widget");
  rt::CoFreeUnusedLibraries();
  EXPECT_TRUE(loaded(TEST_COMPONENT_PATH));
  widget = nullptr;
  rt::CoFreeUnusedLibraries();
  EXPECT_TRUE(loaded(TEST_COMPONENT_PATH));  // the factory is one of its objects
  factory = nullptr;
  rt::CoFreeUnusedLibraries();
  EXPECT_FALSE(loaded(TEST_COMPONENT_PATH));
  // The object's library is already unloaded here, so the lookup has to give null without relying
  // on it.
  EXPECT_FALSE(weak.get());  // a weak reference outlives the library
  // It loads again on the next activation.
  EXPECT_EQ(rt::ActivateInstance<test_component::IWidget>(u"Test.Runtime.Widget")->Value(), 42);
}

}  // namespace
