#pragma once
// rt::coroutine_task<T>: the coroutine type of the application's asynchronous operations.
// Calling a coroutine_task coroutine runs it until its first suspension and returns the
// task. Every failure of the body, argument checks included, is kept in the
// task and rethrown where the task is awaited (co_await) or waited for (get()).
// A finished coroutine resumes its awaiter by symmetric transfer, so long chains
// of tasks that finish at once do not grow the stack. The frame is freed when
// both the coroutine has finished and the coroutine_task object is gone, so a task may be
// dropped while it runs (fire and forget). A task is awaited (or got) once: its
// result is moved out. A failure that nobody awaited or got is not lost: when the
// frame is freed it is written to standard error and counted
// (test::UnobservedTaskFailures). Inside a coroutine_task coroutine
// IAsyncOperation<T> can be awaited too.
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "platform/runtime/async_operation.h"

namespace rt {

template <class T = void>
class coroutine_task;

namespace impl {

// Writes a failure that no one observed to standard error and counts it.
void report_unobserved_failure(const std::exception_ptr& failure) noexcept;

class task_promise_base {
 public:
  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  template <class P>
  struct final_awaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      task_promise_base& p = h.promise();
      void* awaiter = p.state_.exchange(done_mark(), std::memory_order_acq_rel);
      p.state_.notify_all();
      p.release(h);
      return awaiter ? std::coroutine_handle<>::from_address(awaiter) : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  bool done() const noexcept { return state_.load(std::memory_order_acquire) == done_mark(); }

  // Suspends `awaiter` until the coroutine finishes; false when it has finished already.
  bool set_awaiter(std::coroutine_handle<> awaiter) noexcept {
    void* expected = nullptr;
    if (state_.compare_exchange_strong(expected, awaiter.address(), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      return true;
    if (expected != done_mark()) std::terminate();  // a second awaiter: a task is awaited once
    return false;
  }

  void wait() const noexcept {
    if (done()) return;
    thread_pool::blocking_region blocking;
    for (void* s = state_.load(std::memory_order_acquire); s != done_mark();
         s = state_.load(std::memory_order_acquire))
      state_.wait(s, std::memory_order_acquire);
  }

  void rethrow_if_failed() {
    observed_ = true;
    if (error_) std::rethrow_exception(error_);
  }

  // Drops one of the two owners (the coroutine_task object, the running coroutine).
  template <class P>
  void release(std::coroutine_handle<P> h) noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (error_ && !observed_) report_unobserved_failure(error_);
    h.destroy();
  }

 private:
  static void* done_mark() noexcept { return reinterpret_cast<void*>(std::uintptr_t{1}); }
  // null: running, nobody waiting; done_mark(): finished; else: the awaiting coroutine.
  std::atomic<void*> state_{nullptr};
  std::atomic<int> refs_{2};
  std::exception_ptr error_;
  bool observed_ = false;  // the result was taken (co_await, get)
};

template <class T>
class task_promise : public task_promise_base {
 public:
  coroutine_task<T> get_return_object() noexcept;
  final_awaiter<task_promise> final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value_.emplace(std::forward<U>(v));
  }
  T result() {
    rethrow_if_failed();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class task_promise<void> : public task_promise_base {
 public:
  coroutine_task<void> get_return_object() noexcept;
  final_awaiter<task_promise> final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
  void result() { rethrow_if_failed(); }
};

}  // namespace impl

template <class T>
class coroutine_task {
 public:
  using promise_type = impl::task_promise<T>;
  using handle = std::coroutine_handle<promise_type>;

  coroutine_task() noexcept = default;
  explicit coroutine_task(handle h) noexcept : h_(h) {}
  coroutine_task(coroutine_task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  coroutine_task& operator=(coroutine_task&& o) noexcept {
    coroutine_task(std::move(o)).swap(*this);
    return *this;
  }
  ~coroutine_task() {
    if (h_) h_.promise().release(h_);
  }
  void swap(coroutine_task& o) noexcept { std::swap(h_, o.h_); }

  explicit operator bool() const noexcept { return static_cast<bool>(h_); }
  // True once the coroutine has finished (with a value or a failure).
  bool is_ready() const noexcept { return h_.promise().done(); }
  // Blocks until the coroutine finishes; returns its value or rethrows its failure.
  T get() {
    h_.promise().wait();
    return h_.promise().result();
  }

  auto operator co_await() noexcept {
    struct awaiter {
      handle h;
      bool await_ready() const noexcept { return h.promise().done(); }
      bool await_suspend(std::coroutine_handle<> awaiting) noexcept { return h.promise().set_awaiter(awaiting); }
      T await_resume() { return h.promise().result(); }
    };
    return awaiter{h_};
  }

 private:
  handle h_;
};

namespace impl {
template <class T>
coroutine_task<T> task_promise<T>::get_return_object() noexcept {
  return coroutine_task<T>(std::coroutine_handle<task_promise>::from_promise(*this));
}
inline coroutine_task<void> task_promise<void>::get_return_object() noexcept {
  return coroutine_task<void>(std::coroutine_handle<task_promise>::from_promise(*this));
}
}  // namespace impl

namespace test {
// Failures of coroutine_task coroutines that were freed with nobody having observed them.
long UnobservedTaskFailures() noexcept;
}  // namespace test

}  // namespace rt
