#pragma once
// The application object and its run. An application derives from Application
// and overrides OnLaunched; Start runs it on its own user-interface thread.
// Its handlers run on that thread.
#include <functional>

#include "platform/runtime/object.h"
#include "platform/ui/event.h"
#include "platform/ui/launch_activated_event_args.h"
#include "platform/ui/suspending_event_args.h"

namespace platform::ui {

// Where a component's markup comes from: the application's package, or a library's.
enum class ComponentResourceLocation { Application = 0, Nested = 1 };

class ApplicationInitializationCallbackParams final : public rt::implements<ApplicationInitializationCallbackParams> {};
using ApplicationInitializationCallback =
    std::function<void(const rt::com_ptr<ApplicationInitializationCallbackParams>&)>;

class Application : public rt::implements<Application> {
 public:
  static const char16_t* RuntimeClassName() { return u"Windows.UI.Xaml.Application"; }

  // Runs the application until it is ended. On a new user-interface thread it
  // calls callback, which creates the application object, and launches that
  // object (OnLaunched, not a prelaunch, previous state NotRunning, no
  // arguments). Exit, SIGINT or SIGTERM end the application: Suspending is
  // raised (its deferrals are waited for up to kSuspendingTimeout), then the
  // window's content and the application object are released and Start
  // returns. A failure that nothing handles on the user-interface thread (in the
  // callback or a handler) ends the application too, and Start rethrows it.
  // Fails with E_ILLEGAL_METHOD_CALL while another Start runs.
  static void Start(const ApplicationInitializationCallback& callback);
  static constexpr int kSuspendingTimeoutMs = 5000;

  // The process's application object, or null while there is none.
  static rt::com_ptr<Application> Current();
  // Loads the markup at resourceLocator ("ms-appx:///" addresses a file of the
  // application's package) into component: see markup_loader.h.
  static void LoadComponent(const rt::com_ptr<rt::IInspectable>& component, const rt::hstring& resourceLocator,
                            ComponentResourceLocation location = ComponentResourceLocation::Application);

  event_token Suspending(event<SuspendingEventArgs>::handler handler) { return suspending_.add(std::move(handler)); }
  void Suspending(event_token token) { suspending_.remove(token); }
  // Ends the application that Start runs (nothing when none runs).
  void Exit();

  // The launch handler; the base does nothing.
  virtual void OnLaunched(const rt::com_ptr<LaunchActivatedEventArgs>& args);

 protected:
  // Makes this object the process's application; the platform keeps a
  // reference until the application ends. Fails with E_ILLEGAL_METHOD_CALL
  // while another application object is current.
  Application();
  ~Application() override;

 private:
  friend bool RaiseSuspending(const rt::com_ptr<Application>& app, int timeoutMs);
  event<SuspendingEventArgs> suspending_;
};

// Raises app's Suspending event and waits up to timeoutMs for its deferrals;
// true when all were completed.
bool RaiseSuspending(const rt::com_ptr<Application>& app, int timeoutMs);

namespace test {
// Drops the platform's reference to the current application object.
void ResetCurrentApplication();
}  // namespace test

}  // namespace platform::ui
