#pragma once
// When checks run: the background loop (first wait, then an interval after each check's end) and the manual
// check.
#include <chrono>
#include <functional>

#include "platform/shell.hpp"

namespace velmora::updates {

struct UpdateSchedule {
  std::chrono::seconds first_wait{8};
  std::chrono::seconds interval{14'400};
};

// The closure one wait hands to the blocking pool: sleeps whole seconds, resuming after interruptions.
std::function<void()> blocking_sleep_task(std::chrono::seconds duration);

// Never ends: wait, check, wait, check... Each wait holds one blocking-pool thread and no worker.
void update_loop(platform::AppHandle app, UpdateSchedule schedule = {});

void manual_update_check_task(platform::AppHandle app);

void spawn_startup_update_task(const platform::AppHandle& app, UpdateSchedule schedule);

}  // namespace velmora::updates
