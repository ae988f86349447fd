#include "platform/runtime/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/core/exception.h"

namespace rt {
namespace {

using Work = std::function<void()>;

// True on the pool's own threads.
thread_local bool on_pool_thread = false;
// True while the thread is inside a blocking_region: only the outermost one counts.
thread_local bool in_blocking_region = false;

// How long a thread that has just finished work looks for more before it
// sleeps, and how many do so at once. Work that follows closely (one request
// after another, the next step of a request) is then taken without waking a
// sleeping thread, which costs more than the work itself on a busy machine.
constexpr auto kSpinFor = std::chrono::microseconds(50);
constexpr std::size_t kMaxSpinners = 2;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

class Pool {
 public:
  Pool() : target_(std::max<std::size_t>(thread_pool::kMinThreads, std::thread::hardware_concurrency())) {}

  std::size_t target() const noexcept { return target_; }

  // Moves from work only once it is queued.
  void submit(Work& work) {
    // The node is made before anything is decided, so that queuing it cannot fail.
    std::list<Work> item(1);
    std::lock_guard guard(lock_);
    if (stopping_) throw platform::hresult_error(HRESULT_FROM_WIN32(ERROR_SHUTDOWN_IN_PROGRESS));
    // Threads running work other than the caller, which may be about to wait for this work.
    std::size_t others = running();
    if (on_pool_thread && !in_blocking_region && others > 0) --others;
    if (std::exception_ptr failed = dispatch(queue_.size() + 1)) {
      // Queue it only when some thread will take it.
      if (idle_ == 0 && others == 0) std::rethrow_exception(failed);
    }
    item.front().swap(work);
    // Work queued by a pool thread is most likely what it waits for next.
    queue_.splice(on_pool_thread ? queue_.begin() : queue_.end(), item);
    queued_.store(queue_.size(), std::memory_order_release);
  }

  void enter_blocking() noexcept {
    std::lock_guard guard(lock_);
    ++blocked_;
    // A failed start is left alone: the work stays queued until a thread is free.
    (void)dispatch(queue_.size());
  }

  void leave_blocking() noexcept {
    std::lock_guard guard(lock_);
    --blocked_;
  }

  // At process exit: drops the queued work and waits up to the deadline for the running work.
  void shutdown() noexcept {
    std::list<Work> dropped;
    std::unique_lock lock(lock_);
    stopping_ = true;
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
    wake_all();
    lock.unlock();
    dropped.clear();  // the work's captures end outside the lock
    lock.lock();
    std::size_t self = on_pool_thread ? 1 : 0;
    changed_.wait_for(lock, shutdown_deadline_, [&] { return threads_ == self; });
  }

  std::size_t threads() {
    std::lock_guard guard(lock_);
    return threads_;
  }
  std::size_t peak_threads() {
    std::lock_guard guard(lock_);
    return peak_;
  }
  void reset_peak_threads() {
    std::lock_guard guard(lock_);
    peak_ = threads_;
  }
  bool idle() {
    std::lock_guard guard(lock_);
    return queue_.empty() && idle_ == threads_;
  }
  void wait_for_threads_at_most(std::size_t n) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return threads_ <= n; });
  }
  void set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard guard(lock_);
    idle_timeout_ = timeout;
    wake_all();
  }
  void set_shutdown_deadline(std::chrono::milliseconds deadline) {
    std::lock_guard guard(lock_);
    shutdown_deadline_ = deadline;
  }

 private:
  // Threads that run work: neither idle nor blocked in a wait. Called with the lock held.
  std::size_t running() const noexcept { return threads_ - idle_ - blocked_; }

  // With `queued` items of work and fewer than the target threads running work:
  // one more thread runs work, an idle one or a new one. The failure of a start,
  // if one failed. Called with the lock held.
  std::exception_ptr dispatch(std::size_t queued) noexcept {
    if (queued == 0 || running() >= target_) return nullptr;
    // A spinning thread takes the work without being woken.
    if (queued <= spinning_) return nullptr;
    if (Idler* woken = idlers_) {
      // Counted as running from now on, so that it is woken once.
      idlers_ = woken->next;
      if (idlers_) idlers_->prev = nullptr;
      --idle_;
      woken->claimed = true;
      woken->wake.notify_one();
      return nullptr;
    }
    if (threads_ >= thread_pool::kMaxThreads) return nullptr;
    try {
      // Detached at once: no record of the thread to make once it exists. The
      // pool is never destroyed, so a thread left blocked at exit stays valid.
      std::thread([this] { run(); }).detach();
    } catch (...) {
      return std::current_exception();
    }
    ++threads_;
    peak_ = std::max(peak_, threads_);
    return nullptr;
  }

  void run() {
    on_pool_thread = true;
    std::unique_lock lock(lock_);
    while (!stopping_) {
      // Past the target (threads that were blocked run again) a thread waits
      // instead, so that blocked waits do not add threads for good.
      if (!queue_.empty() && running() <= target_) {
        Work work = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
        lock.unlock();
        work();
        work = nullptr;  // the work's captures end outside the lock
        lock.lock();
        if (queue_.empty()) spin(lock);
        continue;
      }
      if (!wait_idle(lock) && queue_.empty() && threads_ > thread_pool::kMinThreads) break;
    }
    --threads_;
    changed_.notify_all();
  }

  // After finished work with nothing queued: looks for new work for a short
  // while without the lock, unless enough threads do already. The spinning
  // thread counts as running, so no other thread is woken for work it will
  // take; the caller looks at the queue again under the lock.
  void spin(std::unique_lock<std::mutex>& lock) {
    if (spinning_ >= kMaxSpinners || stopping_) return;
    ++spinning_;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      cpu_relax();
    }
    lock.lock();
    --spinning_;
  }

  // A thread waiting for work. The idle threads form a stack, the latest on top,
  // so that the others time out and retire.
  struct Idler {
    std::condition_variable wake;
    bool claimed = false;  // taken off the stack by dispatch: counted as running
    Idler* next = nullptr;
    Idler* prev = nullptr;
  };

  // Waits until dispatch takes this thread, stopping, or the idle timeout; false on the timeout.
  bool wait_idle(std::unique_lock<std::mutex>& lock) {
    Idler me;
    me.next = idlers_;
    if (idlers_) idlers_->prev = &me;
    idlers_ = &me;
    ++idle_;
    const auto since = std::chrono::steady_clock::now();
    bool timed_out = false;
    while (!me.claimed && !stopping_ && !timed_out)  // the timeout may change meanwhile
      timed_out = me.wake.wait_until(lock, since + idle_timeout_) == std::cv_status::timeout;
    if (!me.claimed) {
      if (me.prev) me.prev->next = me.next;
      else idlers_ = me.next;
      if (me.next) me.next->prev = me.prev;
      --idle_;
    }
    return me.claimed || !timed_out;
  }

  void wake_all() noexcept {
    for (Idler* i = idlers_; i; i = i->next) i->wake.notify_one();
  }

  const std::size_t target_;
  std::mutex lock_;
  std::condition_variable changed_;  // a thread ended
  Idler* idlers_ = nullptr;
  std::list<Work> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read by spinning threads without the lock
  std::size_t spinning_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
  std::size_t peak_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_{30000};
  std::chrono::milliseconds shutdown_deadline_{2000};
};

struct ShutdownAtExit {
  Pool* pool;
  ~ShutdownAtExit() { pool->shutdown(); }
};

Pool& pool() {
  static Pool* instance = new Pool;  // never destroyed: threads left blocked at exit still use it
  static ShutdownAtExit at_exit{instance};
  return *instance;
}

}  // namespace

std::size_t thread_pool::target_threads() noexcept { return pool().target(); }

void thread_pool::submit(std::function<void()> work) { pool().submit(work); }

bool thread_pool::try_submit(std::function<void()>& work) noexcept {
  try {
    pool().submit(work);
    return true;
  } catch (...) {
    return false;
  }
}

thread_pool::blocking_region::blocking_region() noexcept : counted_(on_pool_thread && !in_blocking_region) {
  if (!counted_) return;
  in_blocking_region = true;
  pool().enter_blocking();
}
thread_pool::blocking_region::~blocking_region() {
  if (!counted_) return;
  pool().leave_blocking();
  in_blocking_region = false;
}

namespace test {
std::size_t ThreadPoolThreads() { return pool().threads(); }
std::size_t ThreadPoolPeakThreads() { return pool().peak_threads(); }
void ResetThreadPoolPeakThreads() { pool().reset_peak_threads(); }
bool ThreadPoolIdle() { return pool().idle(); }
void WaitForThreadPoolThreadsAtMost(std::size_t n) { pool().wait_for_threads_at_most(n); }
void SetThreadPoolIdleTimeout(std::chrono::milliseconds timeout) { pool().set_idle_timeout(timeout); }
void SetThreadPoolShutdownDeadline(std::chrono::milliseconds deadline) { pool().set_shutdown_deadline(deadline); }
}  // namespace test

}  // namespace rt
