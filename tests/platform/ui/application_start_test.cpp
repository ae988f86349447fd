// Application::Start: the user-interface thread and the end of the run.
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/exception.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace {

using namespace platform::ui;

// The launch itself ends the run: the handler notes its arguments, then calls Exit. Both fields
// begin at values the test does not expect (true and Running), so false and NotRunning can only
// have come from the launch arguments.
class ExitingApp final : public Application {
 public:
  void OnLaunched(const rt::com_ptr<LaunchActivatedEventArgs>& e) override {
    prelaunch = e->PrelaunchActivated();
    previous = e->PreviousExecutionState();
    Exit();
  }
  bool prelaunch = true;
  ApplicationExecutionState previous = ApplicationExecutionState::Running;
};

TEST(ApplicationStart, LaunchesTheApplicationOnItsOwnThreadUntilItIsEnded) {
  bool suspended = false, prelaunch = true;
  ApplicationExecutionState previous = ApplicationExecutionState::Running;
  std::thread::id uiThread;
  // A weak reference keeps nothing alive, so an empty made after Start has returned proves that
  // the application object was destroyed.
  rt::weak_ref<ExitingApp> made;
  Application::Start([&](const auto&) {
    auto app = rt::make<ExitingApp>();
    made = rt::weak_ref<ExitingApp>(app);
    uiThread = std::this_thread::get_id();
    app->Suspending([&](const auto&, const auto& e) {
      suspended = true;
      // The values are copied out here, because the object is gone by the time Start returns and
      // the checks run.
      prelaunch = made.get()->prelaunch;
      previous = made.get()->previous;
      e->SuspendingOperation()->GetDeferral()->Complete();
    });
  });
  EXPECT_TRUE(suspended);
  EXPECT_FALSE(prelaunch);
  EXPECT_EQ(previous, ApplicationExecutionState::NotRunning);
  EXPECT_TRUE(uiThread != std::this_thread::get_id());
  EXPECT_FALSE(Application::Current());  // the platform's reference is dropped at the end
  EXPECT_FALSE(made.get());
}

TEST(ApplicationStart, RethrowsAFailureOfTheUserInterfaceThread) {
  try {
    Application::Start([](const auto&) { throw platform::Exception("no application today"); });
    // Reached only when Start returns normally, which would mean the exception was lost on the
    // other thread.
    FAIL() << "Start returned";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "no application today");
  }
  EXPECT_FALSE(Application::Current());
}

}  // namespace
