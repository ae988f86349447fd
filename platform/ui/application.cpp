#include "platform/ui/application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/core/exception.h"
#include "platform/ui/markup_loader.h"
#include "platform/ui/window.h"

namespace platform::ui {

namespace {

std::mutex& AppLock() {
  static std::mutex lock;
  return lock;
}
rt::com_ptr<Application>& CurrentApp() {
  static rt::com_ptr<Application> app;
  return app;
}

// The run of Start: how it is asked to end.
struct Run {
  std::mutex lock;
  std::condition_variable changed;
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

// The write end of the pipe that wakes Start's thread: SIGINT and SIGTERM
// write 's', the user-interface thread writes 'u' as it finishes.
std::atomic<int> wakeFd{-1};

void OnEndSignal(int) {
  int saved = errno;
  int fd = wakeFd.load();
  if (fd >= 0) {
    char c = 's';
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
  errno = saved;
}

void Wake(int fd, char c) {
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

void UserInterfaceThread(const ApplicationInitializationCallback& callback, Run& run, std::exception_ptr& failure) {
  try {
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
  if (running) running->RequestEnd();
}

void Application::OnLaunched(const rt::com_ptr<LaunchActivatedEventArgs>&) {}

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
  int fds[2] = {-1, -1};
  struct sigaction oldInt{}, oldTerm{};
  bool handlers = false;
  auto cleanup = [&] {
    if (handlers) {
      sigaction(SIGINT, &oldInt, nullptr);
      sigaction(SIGTERM, &oldTerm, nullptr);
    }
    wakeFd.store(-1);
    for (int fd : fds)
      if (fd >= 0) close(fd);
    std::lock_guard lock(AppLock());
    running = nullptr;
  };

  std::exception_ptr failure;
  try {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw platform::hresult_error(E_FAIL, "Application::Start: pipe2 failed");
    wakeFd.store(fds[1]);
    struct sigaction onEnd{};
    onEnd.sa_handler = OnEndSignal;
    sigemptyset(&onEnd.sa_mask);
    onEnd.sa_flags = SA_RESTART;
    sigaction(SIGINT, &onEnd, &oldInt);
    sigaction(SIGTERM, &onEnd, &oldTerm);
    handlers = true;

    int wake = fds[1];
    std::thread ui([&callback, &run, &failure, wake] {
      UserInterfaceThread(callback, run, failure);
      Wake(wake, 'u');
    });
    bool done = false;
    while (!done) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, -1) < 0) continue;  // EINTR: a signal, its byte follows
      char buf[64];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == 's') run.RequestEnd();
          else if (buf[i] == 'u') done = true;
        }
    }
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
  rt::com_ptr<Application> app;
  std::lock_guard lock(AppLock());
  app = std::exchange(CurrentApp(), nullptr);
}

}  // namespace test

}  // namespace platform::ui
