#pragma once
// The async run time: a fixed set of worker threads for tasks, and a blocking pool whose threads are made on
// demand (up to a cap) and leave after a spell of idleness, so that a long sleep holds one pool thread and no
// worker.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/services.hpp"

namespace velmora::platform::posix {

struct RuntimeOptions {
  std::size_t workers = 4;
  std::size_t max_blocking_threads = 64;
  // How long an idle pool thread waits for more work before it exits.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class ThreadPoolRuntime final : public AsyncRuntime {
 public:
  explicit ThreadPoolRuntime(RuntimeOptions options = {});
  // Stops the workers (queued tasks are dropped) and joins them. Pool threads still running their work are left
  // to finish on their own; their continuations are then dropped.
  ~ThreadPoolRuntime() override;
  ThreadPoolRuntime(const ThreadPoolRuntime&) = delete;
  ThreadPoolRuntime& operator=(const ThreadPoolRuntime&) = delete;

  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> work, std::function<void(Status)> then) override;

  struct Counts {
    std::size_t busy_workers = 0;
    std::size_t blocking_threads = 0;  // alive, idle or busy
    std::size_t busy_blocking = 0;
  };
  Counts counts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::platform::posix
