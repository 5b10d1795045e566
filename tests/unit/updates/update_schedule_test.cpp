// When checks run: the loop's waits and checks in order, on the queued fake run time and on the real thread
// pool, where a waiting loop holds one pool thread and leaves the only worker free for a tray check.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/posix/runtime.hpp"
#include "update_test_support.hpp"
#include "updates/update_manager.hpp"
#include "updates/update_schedule.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using platform::posix::RuntimeOptions;
using platform::posix::ThreadPoolRuntime;
using updates::UpdateSchedule;

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class UpdateSchedulePlan : public ::testing::Test {
 protected:
  void SetUp() override { reset_update_state(); }
  void TearDown() override { reset_update_state(); }
  std::shared_ptr<UpdaterScript> script_ = std::make_shared<UpdaterScript>();
};

TEST_F(UpdateSchedulePlan, DefaultsAreEightSecondsThenFourHours) {
  const UpdateSchedule schedule;
  EXPECT_EQ(schedule.first_wait, 8s);
  EXPECT_EQ(schedule.interval, 14'400s);
}

// Each row drives the loop one queued task at a time and says what must have happened by then.
struct LoopCase {
  const char* name;
  bool failing_waits;  // the pool reports an error for every wait
};

class UpdateLoopOrder : public UpdateSchedulePlan, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(UpdateLoopOrder, WaitsBeforeEveryCheckAndNeverOverlaps) {
  auto shell = shell_with(script_);
  auto& runtime = shell->fake_runtime();
  runtime.fail_blocking = GetParam().failing_waits;
  // Zero-length waits keep the queued run time from sleeping; the failing rows use the production lengths, which
  // never run.
  if (GetParam().failing_waits) {
    updates::spawn_startup_update_task(borrowed(shell));
  } else {
    updates::spawn_startup_update_task(borrowed(shell), UpdateSchedule{0s, 0s});
  }
  EXPECT_EQ(runtime.spawned, 1u);
  EXPECT_EQ(updaters_made(*shell), 0u) << "the task must not check before it starts";

  ASSERT_EQ(runtime.run_pending(1), 1u);  // update_loop: hands the first wait to the pool
  EXPECT_EQ(runtime.spawned_blocking, 1u);
  EXPECT_EQ(updaters_made(*shell), 0u) << "the first check must wait";

  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(runtime.run_pending(1), 1u);  // the wait ends, the check runs, the next wait is handed over
    EXPECT_EQ(updaters_made(*shell), round);
    EXPECT_EQ(runtime.spawned_blocking, round + 1);
    EXPECT_EQ(runtime.pending(), 1u) << "exactly one wait queued, nothing else";
  }
  EXPECT_TRUE(shell->fake_dialogs().shown().empty()) << "periodic checks that find nothing stay silent";
}

INSTANTIATE_TEST_SUITE_P(Waits, UpdateLoopOrder,
                         ::testing::Values(LoopCase{"waits_complete", false}, LoopCase{"waits_fail", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UpdateSchedulePlan, ACheckErrorDoesNotChangeTheRhythm) {
  auto shell = shell_with(script_);
  script_->check_result = platform::fail("offline");
  updates::spawn_startup_update_task(borrowed(shell), UpdateSchedule{0s, 0s});
  StderrCapture capture;
  shell->fake_runtime().run_pending(1 + 2);  // start, then two rounds
  EXPECT_EQ(updaters_made(*shell), 2u);
  EXPECT_EQ(shell->fake_runtime().pending(), 1u);
  EXPECT_EQ(capture.text(), "güncelleme denetlenemedi: offline\ngüncelleme denetlenemedi: offline\n");
}

TEST_F(UpdateSchedulePlan, ManualCheckIsOneInteractiveTaskPerClick) {
  auto shell = shell_with(script_);
  updates::start_manual_update_check(borrowed(shell));
  updates::start_manual_update_check(borrowed(shell));
  EXPECT_EQ(shell->fake_runtime().spawned, 2u);
  EXPECT_EQ(updaters_made(*shell), 0u) << "starting a check must not wait for it";
  EXPECT_EQ(shell->fake_runtime().run_pending(), 2u);
  EXPECT_EQ(shell->fake_dialogs().count(), 2u);
  EXPECT_EQ(shell->fake_runtime().spawned_blocking, 0u);
}

TEST(BlockingSleep, ZeroSecondsReturns) { updates::blocking_sleep_task(0s)(); }

// --- on the real thread pool ----------------------------------------------------------------------------

TEST_F(UpdateSchedulePlan, AWaitingLoopLeavesTheOnlyWorkerToATrayCheck) {
  auto shell = shell_with(script_);
  auto runtime = std::make_shared<ThreadPoolRuntime>(RuntimeOptions{.workers = 1});
  shell->use_runtime(runtime);
  // A first wait far longer than the test: the loop sleeps through it. The pool thread is left sleeping when the
  // test ends, holding its copy of the handle, as the loop does until the process ends.
  updates::spawn_startup_update_task(borrowed(shell), UpdateSchedule{3600s, 3600s});
  ASSERT_TRUE(eventually([&] { return runtime->counts().busy_blocking == 1 && runtime->counts().busy_workers == 0; }));

  updates::start_manual_update_check(borrowed(shell));
  ASSERT_TRUE(shell->fake_dialogs().wait_for_count(1));
  EXPECT_EQ(shell->fake_dialogs().shown()[0].spec.text, "Velmora Deveri güncel (sürüm 1.0.5).");
  EXPECT_EQ(updaters_made(*shell), 1u) << "only the tray check ran";
  EXPECT_EQ(runtime->counts().busy_blocking, 1u) << "the loop holds exactly one pool thread";
}

TEST_F(UpdateSchedulePlan, APoolWithNoThreadToSpareDoesNotMakeTheLoopSpin) {
  auto shell = shell_with(script_);
  auto runtime = std::make_shared<ThreadPoolRuntime>(RuntimeOptions{.workers = 1, .max_blocking_threads = 0});
  shell->use_runtime(runtime);
  updates::spawn_startup_update_task(shell->handle(), UpdateSchedule{0s, 3600s});
  const auto settled = [&] {
    return updaters_made(*shell) > 1 || (updaters_made(*shell) == 1 && runtime->counts().busy_workers == 1);
  };
  ASSERT_TRUE(eventually(settled));
  EXPECT_EQ(updaters_made(*shell), 1u) << "a second check at once: the loop spins";
  EXPECT_EQ(runtime->counts().blocking_threads, 0u);
  // The loop now sleeps for an hour on the worker, holding the shell; both are left to the end of the process,
  // since destroying the run time would wait for that worker.
  static auto* const kept = new std::vector<std::shared_ptr<void>>;
  kept->push_back(std::move(shell));
  kept->push_back(std::move(runtime));
}

TEST_F(UpdateSchedulePlan, TwoQuickClicksGiveTheBusyNotice) {
  auto shell = shell_with(script_);
  auto runtime = std::make_shared<ThreadPoolRuntime>(RuntimeOptions{.workers = 2});
  shell->use_runtime(runtime);
  script_->gate_closed = true;
  updates::start_manual_update_check(borrowed(shell));
  ASSERT_TRUE(script_->wait_for_checks(1));
  updates::start_manual_update_check(borrowed(shell));
  ASSERT_TRUE(shell->fake_dialogs().wait_for_count(1));
  EXPECT_EQ(shell->fake_dialogs().shown()[0].spec.text, "Güncelleme zaten indiriliyor. Hazır olunca haber vereceğim.");
  script_->open_gate();
  ASSERT_TRUE(shell->fake_dialogs().wait_for_count(2));
  EXPECT_EQ(shell->fake_dialogs().shown()[1].spec.text, "Velmora Deveri güncel (sürüm 1.0.5).");
  EXPECT_EQ(script_->check_count(), 1);
}

}  // namespace
}  // namespace velmora::test
