#pragma once
// Events: handlers are added with a registration token and removed by it. Any
// thread may add, remove or raise at any time, several at once: raising calls
// the handlers registered when it started, outside the lock, so a handler may
// add or remove handlers (a handler removed meanwhile may still see that one
// raise). A handler's failure goes to the raiser; the handlers after it are
// not called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/exception.h"

namespace platform::appmodel {

struct event_token {
  std::int64_t value = 0;
  explicit operator bool() const noexcept { return value != 0; }
  friend bool operator==(event_token, event_token) = default;
};

// The handler of an event raised by a sender of type TSender with arguments TArgs.
template <class TSender, class TArgs>
using TypedEventHandler = std::function<void(const TSender& sender, const TArgs& args)>;

namespace impl {
inline std::int64_t next_event_token() noexcept {
  static std::atomic<std::int64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace impl

template <class... Args>
class event {
 public:
  using handler_type = std::function<void(const Args&...)>;

  // An empty handler fails with E_POINTER.
  event_token add(handler_type handler) {
    if (!handler) throw hresult_error(E_POINTER);
    event_token token{impl::next_event_token()};
    std::lock_guard guard(lock_);
    auto next = std::make_shared<list>(handlers_ ? *handlers_ : list{});
    next->emplace_back(token, std::make_shared<const handler_type>(std::move(handler)));
    handlers_ = std::move(next);
    return token;
  }

  // Removes the handler of token; an unknown token changes nothing.
  void remove(event_token token) {
    std::lock_guard guard(lock_);
    if (!handlers_) return;
    auto next = std::make_shared<list>();
    for (const auto& entry : *handlers_)
      if (entry.first != token) next->push_back(entry);
    handlers_ = std::move(next);
  }

  bool empty() const {
    std::lock_guard guard(lock_);
    return !handlers_ || handlers_->empty();
  }

  void operator()(const Args&... args) const {
    std::shared_ptr<const list> snapshot;
    {
      std::lock_guard guard(lock_);
      snapshot = handlers_;
    }
    if (!snapshot) return;
    for (const auto& entry : *snapshot) (*entry.second)(args...);
  }

 private:
  using list = std::vector<std::pair<event_token, std::shared_ptr<const handler_type>>>;
  mutable std::mutex lock_;
  std::shared_ptr<const list> handlers_;
};

}  // namespace platform::appmodel
