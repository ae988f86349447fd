#include "platform/runtime/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace rt {
namespace {

class Pool {
 public:
  ~Pool() {
    std::unique_lock lock(lock_);
    stopping_ = true;
    wake_.notify_all();
    changed_.wait(lock, [&] { return threads_.empty(); });
    std::vector<std::thread> done = std::move(retired_);
    lock.unlock();
    for (auto& t : done) t.join();
  }

  void submit(std::function<void()> work) {
    std::vector<std::thread> done;
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(work));
      if (queue_.size() > idle_ && threads_.size() < thread_pool::kMaxThreads) start_thread();
      else wake_.notify_one();
      done.swap(retired_);
    }
    for (auto& t : done) t.join();
  }

  std::size_t threads() {
    std::lock_guard guard(lock_);
    return threads_.size();
  }

  void wait_for_threads_at_most(std::size_t n) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return threads_.size() <= n; });
  }

  void set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard guard(lock_);
    idle_timeout_ = timeout;
    wake_.notify_all();
  }

 private:
  // Called with the lock held.
  void start_thread() {
    std::uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id] { run(id); }));
  }

  void run(std::uint64_t id) {
    std::unique_lock lock(lock_);
    for (;;) {
      if (!queue_.empty()) {
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // the work's captures end outside the lock
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool timed_out = wake_.wait_for(lock, idle_timeout_) == std::cv_status::timeout;
      --idle_;
      if (timed_out && queue_.empty() && !stopping_ && threads_.size() > thread_pool::kMinThreads) break;
    }
    // The thread cannot join itself: it hands its handle to whoever joins next.
    auto self = threads_.find(id);
    retired_.push_back(std::move(self->second));
    threads_.erase(self);
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable wake_;     // work queued, or stopping
  std::condition_variable changed_;  // a thread ended
  std::deque<std::function<void()>> queue_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> retired_;
  std::uint64_t next_id_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_{30000};
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

void thread_pool::submit(std::function<void()> work) { pool().submit(std::move(work)); }

namespace test {
std::size_t ThreadPoolThreads() { return pool().threads(); }
void WaitForThreadPoolThreadsAtMost(std::size_t n) { pool().wait_for_threads_at_most(n); }
void SetThreadPoolIdleTimeout(std::chrono::milliseconds timeout) { pool().set_idle_timeout(timeout); }
}  // namespace test

}  // namespace rt
