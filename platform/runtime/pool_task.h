#pragma once
// The task facility: rt::pool_task<T> runs work on the thread pool, with
// continuations and blocking waits.
//   create_task(f)         runs f() on the pool.
//   create_task(op)        a task that ends as the IAsyncOperation op ends.
//   t.then(f)              a continuation, run on the pool once t has ended:
//                          value-based (f takes T; skipped when t failed or was
//                          canceled, whose outcome it takes over) or task-based
//                          (f takes pool_task<T>; always runs).
//   t.wait(), t.get()      block until t has ended (on a pool thread the pool
//                          makes up for the blocked thread: see thread_pool.h).
//   create_async(f)        an IAsyncOperation<T> running f() on the pool (f may return T or pool_task<T>).
// A callable that throws task_canceled (cancel_current_task()) ends its task canceled.
// A failure reaches wait() and get() as it was thrown. create_task, then and
// create_async throw when their work cannot be queued; the work then never runs.
// A continuation that cannot be queued when its task ends runs at once on the
// thread that ends the task, so none is lost.
#include <concepts>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/thread_pool.h"

namespace rt {

enum class task_status { completed, canceled };

// What get() of a canceled task throws (the same type as operation_canceled).
using task_canceled = operation_canceled;
// Ends the calling task's callable canceled.
[[noreturn]] inline void cancel_current_task() { throw task_canceled(); }

template <class T>
class pool_task;

namespace impl {

template <class T>
using task_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<pool_task<T>> : std::true_type {};

template <class T>
class task_state {
 public:
  enum class outcome { running, completed, canceled, failed };

  // Ends the task (once): with the value, or with the failure (canceled when it stands for cancellation).
  void finish(std::optional<task_value_t<T>> value, std::exception_ptr error) noexcept {
    std::vector<std::function<void()>> continuations;
    {
      std::lock_guard guard(lock_);
      if (outcome_ != outcome::running) return;
      if (!error) {
        outcome_ = outcome::completed;
        value_ = std::move(value);
      } else if (is_cancellation(error)) {
        outcome_ = outcome::canceled;
      } else {
        outcome_ = outcome::failed;
        error_ = std::move(error);
      }
      continuations.swap(continuations_);
      done_.notify_all();
    }
    for (auto& c : continuations) {
      if (!thread_pool::try_submit(c)) c();  // continuations do not throw
    }
  }

  // Runs f() and ends the task with what it returns or throws.
  template <class F>
  void run(F& f) noexcept {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        finish(std::monostate{}, nullptr);
      } else {
        finish(f(), nullptr);
      }
    } catch (...) {
      finish(std::nullopt, std::current_exception());
    }
  }

  // Queues c on the pool once the task has ended (at once if it has).
  void on_done(std::function<void()> c) {
    {
      std::lock_guard guard(lock_);
      if (outcome_ == outcome::running) {
        continuations_.push_back(std::move(c));
        return;
      }
    }
    thread_pool::submit(std::move(c));
  }

  outcome wait() {
    std::unique_lock lock(lock_);
    if (outcome_ == outcome::running) {
      thread_pool::blocking_region blocking;
      done_.wait(lock, [&] { return outcome_ != outcome::running; });
    }
    return outcome_;
  }

  bool done() {
    std::lock_guard guard(lock_);
    return outcome_ != outcome::running;
  }

  // After wait(): the value, or the failure thrown.
  T result() {
    switch (wait()) {
      case outcome::completed:
        if constexpr (std::is_void_v<T>) return;
        else return *value_;
      case outcome::canceled: throw task_canceled();
      default: std::rethrow_exception(error_);
    }
  }

  std::exception_ptr failure() {
    std::lock_guard guard(lock_);
    return outcome_ == outcome::canceled ? std::make_exception_ptr(task_canceled()) : error_;
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  outcome outcome_ = outcome::running;
  std::optional<task_value_t<T>> value_;
  std::exception_ptr error_;
  std::vector<std::function<void()>> continuations_;
};

}  // namespace impl

template <class T>
class pool_task {
 public:
  using result_type = T;

  pool_task() = default;
  explicit pool_task(std::shared_ptr<impl::task_state<T>> state) : state_(std::move(state)) {}

  // Blocks until the task has ended: completed or canceled; rethrows its failure.
  task_status wait() const {
    switch (state_->wait()) {
      case impl::task_state<T>::outcome::completed: return task_status::completed;
      case impl::task_state<T>::outcome::canceled: return task_status::canceled;
      default: state_->result();  // throws the failure
    }
    return task_status::canceled;
  }
  // Blocks until the task has ended; its value, its failure thrown, or task_canceled.
  T get() const { return state_->result(); }
  bool is_done() const { return state_->done(); }

  // A continuation of this task (see the top of this file); returns its task.
  template <class F>
  auto then(F f) const {
    if constexpr (value_based<F>) {
      using R = std::remove_cvref_t<typename decltype(value_result<F>())::type>;
      auto next = std::make_shared<impl::task_state<R>>();
      state_->on_done([antecedent = state_, next, f = std::move(f)]() mutable {
        if (std::exception_ptr failure = antecedent->failure()) {
          next->finish(std::nullopt, failure);
          return;
        }
        auto body = [&]() -> R {
          if constexpr (std::is_void_v<T>) return f();
          else return f(antecedent->result());
        };
        next->run(body);
      });
      return pool_task<R>(next);
    } else {
      static_assert(std::invocable<F&, pool_task<T>>, "a continuation takes the value or the task");
      using R = std::remove_cvref_t<std::invoke_result_t<F&, pool_task<T>>>;
      auto next = std::make_shared<impl::task_state<R>>();
      state_->on_done([antecedent = state_, next, f = std::move(f)]() mutable {
        auto body = [&]() -> R { return f(pool_task<T>(antecedent)); };
        next->run(body);
      });
      return pool_task<R>(next);
    }
  }

  const std::shared_ptr<impl::task_state<T>>& state() const noexcept { return state_; }

 private:
  template <class F>
  static constexpr bool value_based = std::is_void_v<T> ? std::invocable<F&> : std::invocable<F&, T>;
  template <class F>
  static auto value_result() {
    if constexpr (std::is_void_v<T>) return std::type_identity<std::invoke_result_t<F&>>{};
    else return std::type_identity<std::invoke_result_t<F&, T>>{};
  }

  std::shared_ptr<impl::task_state<T>> state_;
};

// Runs f() on the pool.
template <class F>
  requires std::invocable<F&>
auto create_task(F f) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  auto state = std::make_shared<impl::task_state<R>>();
  thread_pool::submit([state, f = std::move(f)]() mutable { state->run(f); });
  return pool_task<R>(state);
}

// A task that ends as op ends: its value, its failure as it was thrown, or canceled.
template <class T>
pool_task<T> create_task(IAsyncOperation<T> op) {
  auto state = std::make_shared<impl::task_state<T>>();
  auto settle = [state, op] {
    auto get = [&] { return op.state()->result(); };
    state->run(get);
  };
  if (!op.state()->add_waiter(settle)) settle();
  return pool_task<T>(state);
}

// An IAsyncOperation that runs f() on the pool and completes with its result
// (f may return a task, whose outcome the operation takes), failure or cancellation.
template <class F>
  requires std::invocable<F&>
auto create_async(F f) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  using T = typename std::conditional_t<impl::is_task<R>::value, R, pool_task<R>>::result_type;
  async_completion_source<T> source;
  thread_pool::submit([source, f = std::move(f)]() mutable {
    try {
      if constexpr (impl::is_task<R>::value) {
        f().then([source](pool_task<T> t) {
          try {
            source.set_result(t.get());
          } catch (...) {
            source.set_exception(std::current_exception());
          }
        });
      } else {
        source.set_result(f());
      }
    } catch (...) {
      source.set_exception(std::current_exception());
    }
  });
  return source.operation();
}

}  // namespace rt
