// The thread-pool run time: tasks on workers, blocking work on a pool that holds no worker, errors as statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/posix/runtime.hpp"

namespace velmora::test {
namespace {

using platform::Status;
using platform::posix::RuntimeOptions;
using platform::posix::ThreadPoolRuntime;
using namespace std::chrono_literals;

// A one-way gate a test opens; waiting has a failure limit only.
class Gate {
 public:
  // Nothing sets open_ back to false, so a wait() that starts after this call returns true at
  // once.
  void open() {
    {
      // Changing the flag under the mutex means a waiter cannot test it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false when the gate is still closed after 20 seconds. The predicate covers spurious
  // wakeups as well as a gate opened earlier.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Turns a result that never comes into a test failure instead of a hang. An exception stored in
// the future is rethrown here, and get() uses the future up, so call this once per future.
template <class T>
T get(std::future<T>& future) {
  if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no answer");
  return future.get();
}

// Polls for state that offers no event to wait on. The sleeps alone add up to 20000 x 1 ms, about
// 20 seconds, and the condition is tested once more after the last one.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(ThreadPoolRuntime, SpawnRunsTheTaskOnAWorker) {
  ThreadPoolRuntime runtime(RuntimeOptions{.workers = 2});
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  runtime.spawn([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(get(id), std::this_thread::get_id());
}

// A row for BlockingWork. The name becomes part of the test name, so it keeps to letters, digits
// and underscores; message_part is looked at just when the status is an error.
struct WorkCase {
  const char* name;
  std::function<void()> work;
  bool ok;
  const char* message_part;
};

class BlockingWork : public ::testing::TestWithParam<WorkCase> {};

TEST_P(BlockingWork, ContinuationRunsOnTheWorkerWithTheOutcome) {
  // With a single worker, the thread id recorded by the first task identifies the thread on which
  // the continuation has to run.
  ThreadPoolRuntime runtime(RuntimeOptions{.workers = 1});
  std::promise<std::thread::id> worker;
  auto worker_id = worker.get_future();
  runtime.spawn([&] { worker.set_value(std::this_thread::get_id()); });
  const auto the_worker = get(worker_id);

  std::promise<std::thread::id> work_thread;
  auto work_id = work_thread.get_future();
  std::promise<std::pair<Status, std::thread::id>> done;
  auto result = done.get_future();
  auto work = GetParam().work;
  runtime.spawn_blocking(
      [&, work] {
        // Recorded before work() because two of the cases throw, and nothing after the call would
        // run then.
        work_thread.set_value(std::this_thread::get_id());
        work();
      },
      [&](Status status) {
        // Status and thread id travel in one promise, so the test receives both from the same
        // continuation call.
        done.set_value({std::move(status), std::this_thread::get_id()});
      });

  auto [status, then_thread] = get(result);
  EXPECT_NE(get(work_id), the_worker);
  EXPECT_EQ(then_thread, the_worker);
  EXPECT_EQ(status.has_value(), GetParam().ok);
  if (!status) {
    EXPECT_NE(status.error().message.find(GetParam().message_part), std::string::npos);
  }
}

// The int thrown by the last case carries no text of its own, so its status must hold a message
// containing "failed", while the exception case must keep "boom".
INSTANTIATE_TEST_SUITE_P(Outcomes, BlockingWork,
                         ::testing::Values(WorkCase{"returns", [] {}, true, ""},
                                           WorkCase{"throws_exception", [] { throw std::runtime_error("boom"); }, false,
                                                    "boom"},
                                           WorkCase{"throws_other", [] { throw 7; }, false, "failed"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ThreadPoolRuntime, BlockingWorkHoldsNoWorker) {
  ThreadPoolRuntime runtime(RuntimeOptions{.workers = 1});
  auto gate = std::make_shared<Gate>();
  std::promise<Status> blocked_done;
  auto blocked = blocked_done.get_future();
  runtime.spawn_blocking([gate] { gate->wait(); }, [&](Status s) { blocked_done.set_value(std::move(s)); });

  // The only worker is free while the pool thread waits.
  std::promise<void> task_ran;
  auto task = task_ran.get_future();
  runtime.spawn([&] { task_ran.set_value(); });
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(runtime.counts().busy_blocking, 1u);
  // The task fulfils its promise while it is still running, so the worker may count as busy for a
  // moment longer; hence the polling.
  EXPECT_TRUE(eventually([&] { return runtime.counts().busy_workers == 0; }));

  gate->open();
  EXPECT_TRUE(get(blocked).has_value());
}

TEST(ThreadPoolRuntime, FullPoolAnswersWithAnError) {
  ThreadPoolRuntime runtime(RuntimeOptions{.workers = 1, .max_blocking_threads = 1});
  auto gate = std::make_shared<Gate>();
  std::promise<Status> first_done, second_done;
  auto first = first_done.get_future();
  auto second = second_done.get_future();
  runtime.spawn_blocking([gate] { gate->wait(); }, [&](Status s) { first_done.set_value(std::move(s)); });
  // The gate keeps the one permitted thread occupied, so this empty job cannot get one.
  runtime.spawn_blocking([] {}, [&](Status s) { second_done.set_value(std::move(s)); });

  // Read before the gate opens: the refusal reaches the continuation while the first job is still
  // blocked.
  const Status refused = get(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, platform::ErrorCode::unavailable);
  gate->open();
  EXPECT_TRUE(get(first).has_value());
}

TEST(ThreadPoolRuntime, IdlePoolThreadsLeave) {
  // The short keep-alive lets the thread count drop to zero well within the polling time.
  ThreadPoolRuntime runtime(RuntimeOptions{.workers = 1, .blocking_keep_alive = 1ms});
  std::promise<Status> done;
  auto result = done.get_future();
  runtime.spawn_blocking([] {}, [&](Status s) { done.set_value(std::move(s)); });
  ASSERT_TRUE(get(result).has_value());
  EXPECT_TRUE(eventually([&] { return runtime.counts().blocking_threads == 0; }));
}

TEST(ThreadPoolRuntime, DestructionDoesNotWaitForBlockingWork) {
  // Gate and promises are shared and captured by value, because the blocking work can outlive both
  // the runtime and this function's locals.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_future = finished->get_future();
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  {
    ThreadPoolRuntime runtime(RuntimeOptions{.workers = 1});
    runtime.spawn_blocking(
        [gate, started, finished] {
          started->set_value();
          gate->wait();
          finished->set_value();
        },
        [](Status) {});
    // Makes sure the work is already running when the runtime is destroyed at the end of the
    // block.
    ASSERT_EQ(started_future.wait_for(20s), std::future_status::ready);
  }  // returns while the pool thread still waits
  gate->open();
  EXPECT_EQ(finished_future.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::test
