#pragma once
// A typed event: handlers get the sender and the event's arguments. Adding
// returns a token that removes the handler again. Handlers run outside the
// lock, on the raising thread, in the order they were added.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/object.h"

namespace platform::ui {

struct event_token {
  std::int64_t value = 0;
  explicit operator bool() const noexcept { return value != 0; }
};

template <class Args>
class event {
 public:
  using handler = std::function<void(const rt::com_ptr<rt::IInspectable>& sender, const rt::com_ptr<Args>& args)>;

  event_token add(handler h) {
    std::lock_guard lock(lock_);
    event_token token{++last_};
    handlers_.emplace_back(token.value, std::move(h));
    return token;
  }
  void remove(event_token token) {
    std::lock_guard lock(lock_);
    std::erase_if(handlers_, [&](const auto& e) { return e.first == token.value; });
  }
  // A handler's failure ends the raising: it reaches the raiser.
  void operator()(const rt::com_ptr<rt::IInspectable>& sender, const rt::com_ptr<Args>& args) const {
    std::vector<std::pair<std::int64_t, handler>> now;
    {
      std::lock_guard lock(lock_);
      now = handlers_;
    }
    for (const auto& [token, h] : now) h(sender, args);
  }

 private:
  mutable std::mutex lock_;
  std::int64_t last_ = 0;
  std::vector<std::pair<std::int64_t, handler>> handlers_;
};

}  // namespace platform::ui
