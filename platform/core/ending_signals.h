#pragma once
// SIGINT and SIGTERM as events that a poll loop waits for.
//
// While an EndingSignals lives, both signals are blocked in the thread that made it and read from
// a signalfd; a thread that does not block them (one started before) runs a handler that wakes
// the same loop through a pipe. A program calls BlockEndingSignals first thing in main, before
// any thread starts, so that every thread inherits the block: a signal then always waits for the
// loop, and none is handled on a thread that may be about to end (a sanitizer that defers
// handlers to a thread's next call would otherwise lose it). One EndingSignals at a time.
#include <signal.h>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread, and so in the threads it starts later.
void BlockEndingSignals() noexcept;

class EndingSignals {
 public:
  EndingSignals();  // hresult_error when the descriptors cannot be made
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // The two descriptors to poll for input.
  int SignalFd() const noexcept { return signalFd_; }
  int PipeFd() const noexcept { return pipe_[0]; }

  // Reads what has come; true when an ending signal was among it.
  bool Consume() noexcept;

 private:
  int signalFd_ = -1;
  int pipe_[2] = {-1, -1};
  sigset_t oldMask_{};  // the thread's signal mask before, restored at the end
  struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace platform
