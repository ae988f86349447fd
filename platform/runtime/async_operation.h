#pragma once
// IAsyncOperation<T>: an operation that ends once, Completed with a value, in
// the Error state with a failure, or Canceled. One state machine under one lock;
// the failure is held as an exception_ptr. Inside the process whoever awaits
// the operation (co_await, get, a pool_task made of it) gets that failure as it
// was thrown; it becomes an HRESULT only at the boundary accessors (ErrorCode,
// GetResults). An IAsyncOperation<T> is a counted reference; a coroutine
// returning one starts at once and completes the operation when it returns or
// throws. Awaiting one resumes the awaiting coroutine on the thread that
// completes it (at once if it has finished); a coroutine that completes an
// operation passes control to its awaiter by symmetric transfer, so a long chain
// of awaiting coroutines does not grow the stack.
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/exception.h"
#include "platform/runtime/object.h"
#include "platform/runtime/thread_pool.h"

namespace rt {

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// What awaiting or reading the results of a canceled operation throws.
class operation_canceled : public platform::hresult_error {
 public:
  operation_canceled() : hresult_error(HRESULT_FROM_WIN32(ERROR_CANCELLED)) {}
};

template <class T>
class IAsyncOperation;

// The Completed handler: gets the operation and how it ended.
template <class T>
using AsyncOperationCompletedHandler = std::function<void(const IAsyncOperation<T>&, AsyncStatus)>;

namespace impl {

// Throws what a failed operation's caller sees: an hresult_error (or a type
// derived from it) as it was thrown, anything else as an hresult_error with
// to_hresult's code and the exception's text.
[[noreturn]] void throw_as_hresult_error(const std::exception_ptr& failure);
// True when a failure stands for cancellation (its HRESULT is ERROR_CANCELLED).
bool is_cancellation(const std::exception_ptr& failure) noexcept;

template <class T>
class async_state final : public implements<async_state<T>> {
 public:
  AsyncStatus status() {
    std::lock_guard guard(lock_);
    return status_;
  }

  HRESULT error_code() {
    std::lock_guard guard(lock_);
    if (status_ == AsyncStatus::Error) return platform::to_hresult(error_);
    if (status_ == AsyncStatus::Canceled) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    return S_OK;
  }

  // The value, or the failure as it was thrown (operation_canceled when canceled).
  T result() {
    return take([](const std::exception_ptr& e) { std::rethrow_exception(e); });
  }

  // As result(), with a failure that is no hresult_error turned into one (the boundary's view).
  T results() {
    return take([](const std::exception_ptr& e) { throw_as_hresult_error(e); });
  }

  // Ends the operation in `status` unless it has ended already; false then.
  bool finish(AsyncStatus status, std::optional<T> value, std::exception_ptr error) noexcept {
    bool ended = false;
    end(status, std::move(value), std::move(error), &ended).resume();
    return ended;
  }

  // A value or a failure; a failure that stands for cancellation ends it Canceled.
  bool finish_with(std::optional<T> value, std::exception_ptr error) noexcept {
    bool ended = false;
    end_with(std::move(value), std::move(error), &ended).resume();
    return ended;
  }

  // As finish_with, but the last awaiting coroutine is not resumed: it is returned
  // for the caller to transfer to (a no-op coroutine when there is none).
  std::coroutine_handle<> end_with(std::optional<T> value, std::exception_ptr error, bool* ended) noexcept {
    if (!error) return end(AsyncStatus::Completed, std::move(value), nullptr, ended);
    if (is_cancellation(error)) return end(AsyncStatus::Canceled, std::nullopt, nullptr, ended);
    return end(AsyncStatus::Error, std::nullopt, std::move(error), ended);
  }

  void set_completed(AsyncOperationCompletedHandler<T> handler) {
    AsyncStatus status;
    {
      std::lock_guard guard(lock_);
      if (handler_assigned_) throw platform::hresult_error(E_ILLEGAL_DELEGATE_ASSIGNMENT);
      handler_assigned_ = true;
      status = status_;
      if (status == AsyncStatus::Started) {
        handler_ = std::move(handler);
        return;
      }
    }
    if (handler) call(handler, status);
  }

  // Registers work to run when the operation ends; false (nothing registered)
  // when it has ended already.
  bool add_waiter(std::function<void()> waiter) {
    std::lock_guard guard(lock_);
    if (status_ != AsyncStatus::Started) return false;
    waiters_.push_back(std::move(waiter));
    return true;
  }
  // An awaiting coroutine, linked in place from its awaiter (in the coroutine's frame), so
  // that awaiting allocates nothing and cannot fail while the operation runs on.
  struct awaiter_link {
    std::coroutine_handle<> handle;
    awaiter_link* next = nullptr;
  };
  // Registers a coroutine to resume when the operation ends; false when it has ended already.
  bool add_awaiter(awaiter_link& awaiter) {
    std::lock_guard guard(lock_);
    if (status_ != AsyncStatus::Started) return false;
    awaiter.next = nullptr;
    *awaiters_tail_ = &awaiter;
    awaiters_tail_ = &awaiter.next;
    return true;
  }

  void wait() {
    std::unique_lock lock(lock_);
    if (status_ != AsyncStatus::Started) return;
    thread_pool::blocking_region blocking;
    done_.wait(lock, [&] { return status_ != AsyncStatus::Started; });
  }

 private:
  // The value; the failure passed to `rethrow` (outside the lock), which throws it.
  template <class Rethrow>
  T take(Rethrow rethrow) {
    std::unique_lock lock(lock_);
    switch (status_) {
      case AsyncStatus::Completed: return *value_;
      case AsyncStatus::Canceled: throw operation_canceled();
      case AsyncStatus::Error: {
        std::exception_ptr e = error_;
        lock.unlock();
        rethrow(e);
        std::terminate();  // rethrow always throws
      }
      default: throw platform::hresult_error(E_ILLEGAL_METHOD_CALL);
    }
  }

  // Ends the operation; runs the waiters, the handler and every awaiting
  // coroutine but the last, which it returns.
  std::coroutine_handle<> end(AsyncStatus status, std::optional<T> value, std::exception_ptr error,
                              bool* ended) noexcept {
    com_ptr<async_state> keep = com_ptr<async_state>::copy_from(this);  // a waiter may drop the last reference
    AsyncOperationCompletedHandler<T> handler;
    std::vector<std::function<void()>> waiters;
    awaiter_link* awaiters = nullptr;
    {
      std::lock_guard guard(lock_);
      if (status_ != AsyncStatus::Started) return std::noop_coroutine();
      status_ = status;
      value_ = std::move(value);
      error_ = std::move(error);
      handler.swap(handler_);
      waiters.swap(waiters_);
      awaiters = std::exchange(awaiters_, nullptr);
      awaiters_tail_ = &awaiters_;
      done_.notify_all();
    }
    *ended = true;
    for (auto& w : waiters) w();
    if (handler) call(handler, status);
    if (!awaiters) return std::noop_coroutine();
    // A link lives in its coroutine's frame: it is read before that coroutine resumes.
    while (awaiters->next) {
      std::coroutine_handle<> h = awaiters->handle;
      awaiters = awaiters->next;
      h.resume();
    }
    return awaiters->handle;
  }

  // The handler's own failure has nowhere to go: it is dropped.
  void call(const AsyncOperationCompletedHandler<T>& handler, AsyncStatus status) noexcept {
    try {
      handler(IAsyncOperation<T>(com_ptr<async_state>::copy_from(this)), status);
    } catch (...) {
    }
  }

  std::mutex lock_;
  std::condition_variable done_;
  AsyncStatus status_ = AsyncStatus::Started;
  std::optional<T> value_;
  std::exception_ptr error_;
  AsyncOperationCompletedHandler<T> handler_;
  bool handler_assigned_ = false;
  std::vector<std::function<void()>> waiters_;
  awaiter_link* awaiters_ = nullptr;  // in the order they came
  awaiter_link** awaiters_tail_ = &awaiters_;
};

}  // namespace impl

template <class T>
class IAsyncOperation {
  static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "IAsyncOperation needs a value type");

 public:
  struct promise_type;

  IAsyncOperation() noexcept = default;
  IAsyncOperation(std::nullptr_t) noexcept {}
  explicit IAsyncOperation(com_ptr<impl::async_state<T>> state) noexcept : state_(std::move(state)) {}

  AsyncStatus Status() const { return state_->status(); }
  // S_OK while Started or Completed; the failure's HRESULT for Error; ERROR_CANCELLED for Canceled.
  HRESULT ErrorCode() const { return state_->error_code(); }
  // The value; for Error an hresult_error (the failure itself when it is one, else
  // one with its code and text), operation_canceled for Canceled,
  // E_ILLEGAL_METHOD_CALL while Started.
  T GetResults() const { return state_->results(); }
  // Ends a started operation Canceled at once; its producer's later result is dropped.
  void Cancel() const { state_->finish(AsyncStatus::Canceled, std::nullopt, nullptr); }
  // Sets the one Completed handler, run (outside the lock) when the operation ends,
  // or at once if it has; a second assignment fails with E_ILLEGAL_DELEGATE_ASSIGNMENT.
  void Completed(AsyncOperationCompletedHandler<T> handler) const { state_->set_completed(std::move(handler)); }
  // Blocks until the operation ends; its value, or its failure as it was thrown
  // (operation_canceled for Canceled).
  T get() const {
    state_->wait();
    return state_->result();
  }

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  const com_ptr<impl::async_state<T>>& state() const noexcept { return state_; }

 private:
  com_ptr<impl::async_state<T>> state_;
};

// The coroutine side: runs at once, completes the operation after its frame is gone.
template <class T>
struct IAsyncOperation<T>::promise_type {
  com_ptr<impl::async_state<T>> state = make<impl::async_state<T>>();
  std::optional<T> value;
  std::exception_ptr error;

  IAsyncOperation get_return_object() { return IAsyncOperation(state); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  struct final_awaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
      promise_type& p = h.promise();
      com_ptr<impl::async_state<T>> state = std::move(p.state);
      std::optional<T> value = std::move(p.value);
      std::exception_ptr error = std::move(p.error);
      h.destroy();
      bool ended = false;
      return state->end_with(std::move(value), std::move(error), &ended);
    }
    void await_resume() noexcept {}
  };
  final_awaiter final_suspend() noexcept { return {}; }
};

// Awaits an operation: yields its value, or throws its failure as get() does.
template <class T>
auto operator co_await(const IAsyncOperation<T>& op) {
  struct awaiter {
    com_ptr<impl::async_state<T>> state;
    typename impl::async_state<T>::awaiter_link link;
    bool await_ready() { return state->status() != AsyncStatus::Started; }
    bool await_suspend(std::coroutine_handle<> h) {
      link.handle = h;
      return state->add_awaiter(link);
    }
    T await_resume() { return state->result(); }
  };
  return awaiter{op.state(), {}};
}

// A producer's handle on an operation it completes by hand.
template <class T>
class async_completion_source {
 public:
  async_completion_source() : state_(make<impl::async_state<T>>()) {}
  IAsyncOperation<T> operation() const { return IAsyncOperation<T>(state_); }
  // Each returns false, changing nothing, when the operation has ended already (e.g. canceled).
  bool set_result(T value) const { return state_->finish(AsyncStatus::Completed, std::move(value), nullptr); }
  // A failure standing for cancellation (operation_canceled) ends the operation Canceled.
  bool set_exception(std::exception_ptr failure) const { return state_->finish_with(std::nullopt, std::move(failure)); }
  bool set_error(HRESULT hr) const { return set_exception(std::make_exception_ptr(platform::hresult_error(hr))); }
  bool canceled() const { return state_->status() == AsyncStatus::Canceled; }

 private:
  com_ptr<impl::async_state<T>> state_;
};

// co_await rt::resume_background(): continues the coroutine on a pool thread.
inline auto resume_background() noexcept {
  struct awaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { thread_pool::submit([h] { h.resume(); }); }
    void await_resume() const noexcept {}
  };
  return awaiter{};
}

}  // namespace rt
