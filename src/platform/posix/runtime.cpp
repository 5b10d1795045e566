/*
 * Runs queued tasks on a fixed set of workers and blocking work on detached pool threads, with
 * both queues and their counters in one State under one mutex. spawn goes straight to the task
 * queue; spawn_blocking leaves a job for an idle pool thread or starts a new one, and the job's
 * continuation returns through the task queue, so it runs on a worker. Threads hold their own
 * reference to State, which lets a pool thread finish after the runtime object is gone.
 */
#include "platform/posix/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform::posix {

// Shared with the pool threads, which may outlive the run time object while they finish a long piece of work.
struct ThreadPoolRuntime::State {
  RuntimeOptions options;
  mutable std::mutex mutex;
  std::condition_variable work_ready;      // workers
  std::condition_variable blocking_ready;  // idle pool threads
  std::deque<std::function<void()>> tasks;
  struct BlockingJob {
    std::function<void()> work;
    std::function<void(Status)> then;
  };
  std::deque<BlockingJob> blocking_jobs;
  std::vector<std::thread> workers;
  bool stopping = false;
  std::size_t busy_workers = 0;
  std::size_t blocking_threads = 0;
  std::size_t idle_blocking = 0;

  // Once stopping is set the task is dropped silently, which is also how late continuations of
  // pool threads end.
  void push_task(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      tasks.push_back(std::move(task));
    }
    work_ready.notify_one();
  }
};

namespace {

using State = ThreadPoolRuntime::State;

void worker_main(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->work_ready.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    // Stopping is tested before the queue, so a worker leaves without draining it.
    if (state->stopping) return;
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    ++state->busy_workers;
    // The task runs unlocked because it may itself call spawn, which takes this mutex.
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A detached task has nobody to report to; the worker carries on.
    }
    task = nullptr;  // release what the task captured outside the lock
    lock.lock();
    --state->busy_workers;
  }
}

// Turns an exception into a failed Status; one that left a detached pool thread would end the
// process.
Status run_work(const std::function<void()>& work) {
  try {
    work();
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("blocking task failed: ") + e.what());
  } catch (...) {
    return fail("blocking task failed");
  }
}

void blocking_main(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle_blocking;
    const bool got = state->blocking_ready.wait_for(lock, state->options.blocking_keep_alive,
                                                    [&] { return state->stopping || !state->blocking_jobs.empty(); });
    --state->idle_blocking;
    // On a timeout wait_for returns the predicate tested under the lock, so a job queued at the
    // last moment is still taken.
    if (!got || state->blocking_jobs.empty()) break;  // idle too long, or stopping with nothing to do
    auto job = std::move(state->blocking_jobs.front());
    state->blocking_jobs.pop_front();
    lock.unlock();
    Status status = run_work(job.work);
    // Frees what the work captured before the continuation is queued, and outside the lock.
    job.work = nullptr;
    state->push_task([then = std::move(job.then), status = std::move(status)]() mutable {
      if (then) then(std::move(status));
    });
    lock.lock();
  }
  --state->blocking_threads;
}

}  // namespace

ThreadPoolRuntime::ThreadPoolRuntime(RuntimeOptions options) : state_(std::make_shared<State>()) {
  // With no worker, neither tasks nor continuations would run.
  if (options.workers == 0) options.workers = 1;
  state_->options = options;
  for (std::size_t i = 0; i < options.workers; ++i) {
    state_->workers.emplace_back([state = state_] { worker_main(state); });
  }
}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  std::vector<std::thread> workers;
  // The dropped closures are destroyed after the lock is released, as the destructors of their
  // captures may call back into the runtime.
  std::deque<std::function<void()>> dropped;
  std::deque<State::BlockingJob> dropped_jobs;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    workers = std::move(state_->workers);
    dropped = std::move(state_->tasks);
    dropped_jobs = std::move(state_->blocking_jobs);
  }
  state_->work_ready.notify_all();
  state_->blocking_ready.notify_all();
  for (auto& worker : workers) {
    // A thread cannot join itself. The detached worker still has its State and leaves its loop
    // once the task returns.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // destroyed from one of its own tasks
    } else {
      worker.join();
    }
  }
}

void ThreadPoolRuntime::spawn(std::function<void()> task) { state_->push_task(std::move(task)); }

void ThreadPoolRuntime::spawn_blocking(std::function<void()> work, std::function<void(Status)> then) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  const std::size_t waiting = state_->blocking_jobs.size();
  // Waiting jobs already claim idle threads that have not woken yet: with 2 idle and 2 waiting, a
  // third job needs a new thread.
  if (state_->idle_blocking > waiting) {
    state_->blocking_jobs.push_back({std::move(work), std::move(then)});
    lock.unlock();
    state_->blocking_ready.notify_one();
    return;
  }
  if (state_->blocking_threads >= state_->options.max_blocking_threads) {
    // push_task locks the same mutex, so it must be free first.
    lock.unlock();
    state_->push_task([then = std::move(then)] {
      if (then) then(fail("no blocking thread is available", ErrorCode::unavailable));
    });
    return;
  }
  state_->blocking_jobs.push_back({std::move(work), std::move(then)});
  ++state_->blocking_threads;
  try {
    std::thread(blocking_main, state_).detach();
  } catch (const std::system_error& e) {
    --state_->blocking_threads;
    // The lock has been held since the push, so the last job is still this one.
    auto job = std::move(state_->blocking_jobs.back());
    state_->blocking_jobs.pop_back();
    lock.unlock();
    state_->push_task([then = std::move(job.then), what = std::string(e.what())] {
      if (then) then(fail("could not start a blocking thread: " + what, ErrorCode::unavailable));
    });
  }
}

// One lock covers all three numbers, so they match: 5 threads with 2 idle give 3 busy. A thread
// that has not reached its first wait counts as busy.
ThreadPoolRuntime::Counts ThreadPoolRuntime::counts() const {
  std::lock_guard lock(state_->mutex);
  return Counts{state_->busy_workers, state_->blocking_threads, state_->blocking_threads - state_->idle_blocking};
}

}  // namespace velmora::platform::posix
