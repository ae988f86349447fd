/*
 * Turns SIGINT and SIGTERM into readable descriptors. A blocked signal waits in the signalfd,
 * while one delivered to a thread that does not block it goes through the handler, which writes a
 * byte to the pipe. Consume drains both.
 */
#include "platform/core/ending_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/core/exception.h"

namespace platform {
namespace {

std::atomic<int> g_wakeFd{-1};

// Runs in signal context, so it keeps to write, which is async-signal-safe, and restores errno for
// the interrupted code.
void OnEndingSignal(int) {
  const int saved = errno;
  const int fd = g_wakeFd.load();
  if (fd >= 0) {
    const char c = 's';
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
  errno = saved;
}

sigset_t EndingSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockEndingSignals() noexcept {
  const sigset_t set = EndingSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

EndingSignals::EndingSignals() {
  const sigset_t set = EndingSet();
  // Blocking comes before signalfd because a signal that is not blocked would be delivered instead
  // of waiting to be read.
  pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
  signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0 || pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    if (signalFd_ >= 0) close(signalFd_);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    throw hresult_error(E_FAIL, "cannot make the descriptors that wait for SIGINT and SIGTERM");
  }
  // Set before the handlers are installed, so they find the pipe from the first signal.
  g_wakeFd.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
}

// The old handlers return and g_wakeFd is cleared before the pipe closes, as its descriptor number
// may be reused.
EndingSignals::~EndingSignals() {
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  g_wakeFd.store(-1);
  close(signalFd_);
  close(pipe_[0]);
  close(pipe_[1]);
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

// Both descriptors are nonblocking, so each loop stops once nothing is left, and several signals
// yield a single true.
bool EndingSignals::Consume() noexcept {
  bool ended = false;
  signalfd_siginfo info;
  while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ended = true;
  char buf[64];
  while (read(pipe_[0], buf, sizeof buf) > 0) ended = true;
  return ended;
}

}  // namespace platform
