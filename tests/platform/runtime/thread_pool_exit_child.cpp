// Returns from main while one piece of pool work is blocked for good and more
// is queued behind busy threads: the process must still exit, with status 0.
#include <chrono>
#include <future>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/pool_task.h"
#include "platform/runtime/thread_pool.h"

int main() {
  rt::test::SetThreadPoolShutdownDeadline(std::chrono::milliseconds(100));
  std::promise<void> started;
  rt::thread_pool::submit([&started] {
    std::promise<void> never;
    started.set_value();
    never.get_future().wait();
  });
  started.get_future().wait();
  // A pool wait that never ends either, and work queued that may never start.
  rt::async_completion_source<int> pending;
  rt::create_task([op = pending.operation()] { return rt::create_task(op).get(); });
  for (int i = 0; i < 100; ++i) rt::thread_pool::submit([] {});
  return 0;
}
