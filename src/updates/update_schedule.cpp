#include "updates/update_schedule.hpp"

#include <cerrno>
#include <ctime>
#include <utility>

#include "updates/update_check.hpp"
#include "updates/update_manager.hpp"

namespace velmora::updates {

namespace {

void sleep_whole_seconds(std::chrono::seconds duration) {
  timespec remaining{static_cast<time_t>(duration.count()), 0};
  while (remaining.tv_sec > 0 || remaining.tv_nsec > 0) {
    timespec left{};
    if (::nanosleep(&remaining, &left) == 0) return;
    if (errno != EINTR) return;
    remaining = left;  // a signal cut the sleep short: sleep the rest
  }
}

void loop_step(platform::AppHandle app, UpdateSchedule schedule);

// Runs one wait on the blocking pool, then `next` on a worker. The wait's result does not matter, except that
// a pool with no thread to spare must not turn the loop into a busy one: the wait then runs where we are.
void wait_then(const platform::AppHandle& app, std::chrono::seconds duration, std::function<void()> next) {
  app->runtime().spawn_blocking(blocking_sleep_task(duration),
                                [duration, next = std::move(next)](platform::Status status) {
                                  if (!status && status.error().code == platform::ErrorCode::unavailable)
                                    sleep_whole_seconds(duration);
                                  next();
                                });
}

void loop_step(platform::AppHandle app, UpdateSchedule schedule) {
  check_for_updates(app, false);  // a fresh copy of the handle for every check
  wait_then(app, schedule.interval, [app, schedule] { loop_step(app, schedule); });
}

}  // namespace

std::function<void()> blocking_sleep_task(std::chrono::seconds duration) {
  return [duration] { sleep_whole_seconds(duration); };
}

void update_loop(platform::AppHandle app, UpdateSchedule schedule) {
  wait_then(app, schedule.first_wait, [app, schedule] { loop_step(app, schedule); });
}

void manual_update_check_task(platform::AppHandle app) { check_for_updates(std::move(app), true); }

void spawn_startup_update_task(const platform::AppHandle& app, UpdateSchedule schedule) {
  app->runtime().spawn([app, schedule] { update_loop(app, schedule); });
}

void spawn_startup_update_task(const platform::AppHandle& app) { spawn_startup_update_task(app, UpdateSchedule{}); }

void start_manual_update_check(const platform::AppHandle& app) {
  app->runtime().spawn([app] { manual_update_check_task(app); });
}

}  // namespace velmora::updates
