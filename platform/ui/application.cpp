/*
 * Runs an application's user-interface code on its own thread while the thread that called Start
 * polls for ending signals and for that thread's finished byte. Exit or a signal only sets a flag
 * in the Run on Start's stack. The user-interface thread waits for that flag after launch, then
 * raises suspending, clears the window content and drops the current application. Only one run can
 * be active, and what fails in the callback, launch or suspending is rethrown from Start.
 */
#include "platform/ui/application.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/core/ending_signals.h"
#include "platform/core/exception.h"
#include "platform/ui/markup_loader.h"
#include "platform/ui/window.h"

namespace platform::ui {

namespace {

std::mutex& AppLock() {
  static std::mutex lock;
  return lock;
}
// Guarded by AppLock(); holds a reference, so the application lives at least until
// ResetCurrentApplication.
rt::com_ptr<Application>& CurrentApp() {
  static rt::com_ptr<Application> app;
  return app;
}

// The run of Start: how it is asked to end.
struct Run {
  std::mutex lock;
  std::condition_variable changed;
  // Stays set, so an Exit called during OnLaunched is not lost: WaitForEnd then returns at once.
  bool endRequested = false;

  void RequestEnd() {
    std::lock_guard guard(lock);
    endRequested = true;
    changed.notify_all();
  }
  void WaitForEnd() {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return endRequested; });
  }
};

Run* running = nullptr;  // guarded by AppLock()

void Wake(int fd, char c) {
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

void UserInterfaceThread(const ApplicationInitializationCallback& callback, Run& run, std::exception_ptr& failure) {
  try {
    // The callback is where an Application is constructed, which registers it; without one, the
    // run just waits for its end.
    if (callback) callback(rt::make<ApplicationInitializationCallbackParams>());
    if (auto app = Application::Current()) {
      app->OnLaunched(rt::make<LaunchActivatedEventArgs>(rt::hstring(), false, ApplicationExecutionState::NotRunning));
      run.WaitForEnd();
      RaiseSuspending(app, Application::kSuspendingTimeoutMs);
    } else {
      run.WaitForEnd();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Pages and frames belong to this thread: release them here.
  try {
    Window::Current()->Content(nullptr);
  } catch (...) {
  }
  test::ResetCurrentApplication();
}

}  // namespace

Application::Application() {
  std::lock_guard lock(AppLock());
  if (CurrentApp()) throw platform::hresult_error(E_ILLEGAL_METHOD_CALL);
  CurrentApp() = rt::com_ptr<Application>::copy_from(this);
}

Application::~Application() {
  // A derived constructor that failed leaves the registration behind; the
  // object is going, so its reference must not be released.
  std::lock_guard lock(AppLock());
  if (CurrentApp().get() == this) CurrentApp().detach();
}

rt::com_ptr<Application> Application::Current() {
  std::lock_guard lock(AppLock());
  return CurrentApp();
}

void Application::LoadComponent(const rt::com_ptr<rt::IInspectable>& component, const rt::hstring& resourceLocator,
                                ComponentResourceLocation location) {
  LoadMarkup(component, resourceLocator, location);
}

void Application::Exit() {
  std::lock_guard lock(AppLock());
  // The Run is a local of Start, whose cleanup clears the pointer under this same lock, so it
  // cannot go away during the call.
  if (running) running->RequestEnd();
}

void Application::OnLaunched(const rt::com_ptr<LaunchActivatedEventArgs>&) {}

// The timeout bounds only the wait for deferrals, not the suspending_ call before it.
bool RaiseSuspending(const rt::com_ptr<Application>& app, int timeoutMs) {
  auto args = rt::make<SuspendingEventArgs>();
  app->suspending_(app, args);
  return args->SuspendingOperation()->WaitForDeferrals(std::chrono::milliseconds(timeoutMs));
}

void Application::Start(const ApplicationInitializationCallback& callback) {
  Run run;
  {
    std::lock_guard lock(AppLock());
    if (running) throw platform::hresult_error(E_ILLEGAL_METHOD_CALL);
    running = &run;
  }
  int fds[2] = {-1, -1};  // the user-interface thread's "finished" byte
  auto cleanup = [&] {
    for (int fd : fds)
      if (fd >= 0) close(fd);
    std::lock_guard lock(AppLock());
    running = nullptr;
  };

  std::exception_ptr failure;
  try {
    // Nonblocking, so that the loop draining the pipe stops once it is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw platform::hresult_error(E_FAIL, "Application::Start: pipe2 failed");
    // From here SIGINT and SIGTERM are blocked in this thread and so in the user-interface
    // thread and the threads it starts: they wait for the loop below.
    platform::EndingSignals ending;
    int wake = fds[1];
    std::thread ui([&callback, &run, &failure, wake] {
      UserInterfaceThread(callback, run, failure);
      Wake(wake, 'u');
    });
    bool done = false;
    while (!done) {
      pollfd p[3] = {{fds[0], POLLIN, 0}, {ending.SignalFd(), POLLIN, 0}, {ending.PipeFd(), POLLIN, 0}};
      if (poll(p, 3, -1) <= 0) continue;  // EINTR
      // The loop goes on after this until the finished byte arrives, so suspending can run to its
      // end.
      if (ending.Consume()) run.RequestEnd();
      char buf[64];
      while (read(fds[0], buf, sizeof buf) > 0) done = true;
    }
    // Joining before cleanup keeps the pipe open for the thread's write and makes failure ready to
    // read.
    ui.join();
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  if (failure) std::rethrow_exception(failure);
}

namespace test {

void ResetCurrentApplication() {
  // Declared before the guard so that it is released after unlocking: the last release runs
  // ~Application, which takes AppLock() itself and would deadlock.
  rt::com_ptr<Application> app;
  std::lock_guard lock(AppLock());
  app = std::exchange(CurrentApp(), nullptr);
}

}  // namespace test

}  // namespace platform::ui
