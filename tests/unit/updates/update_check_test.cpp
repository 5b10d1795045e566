// One update check through the in-memory platform: the guards, the three outcomes with their exact dialogs and
// standard-error line, the minimum-version rule, and the dialogs' answers.
#include <gtest/gtest.h>

#include <thread>

#include "update_test_support.hpp"
#include "updates/update_check.hpp"
#include "updates/update_dialogs.hpp"
#include "updates/update_state.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;
using platform::DialogAnswer;
using platform::DialogKind;
using updates::check_for_updates;

struct ExpectedDialog {
  std::string title, text;
  // nullopt means that the spec sets no label for that button, which differs from an empty label.
  std::optional<std::string> ok, cancel;
};

// Compares the full history of dialogs since the shell was created, in order, so a later call in
// the same test must list the earlier dialogs again.
void expect_dialogs(fakes::FakeShell& shell, const std::vector<ExpectedDialog>& expected) {
  const auto shown = shell.fake_dialogs().shown();
  // An unexpected count returns from this helper before the loop can index past the end of
  // expected. It does not end the calling test.
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("dialog " + std::to_string(i));
    EXPECT_EQ(shown[i].spec.title, expected[i].title);
    EXPECT_EQ(shown[i].spec.text, expected[i].text);
    EXPECT_EQ(shown[i].spec.kind, DialogKind::info);
    EXPECT_EQ(shown[i].spec.ok_label, expected[i].ok);
    EXPECT_EQ(shown[i].spec.cancel_label, expected[i].cancel);
  }
}

// 1.0.5 is the version these checks run as, except where a case overrides the configuration.
const ExpectedDialog kUpToDate{"Velmora Deveri", "Velmora Deveri güncel (sürüm 1.0.5).", "Tamam", std::nullopt};
const ExpectedDialog kFailure{
    "Velmora Deveri", "Güncelleme denetlenemedi. İnternet bağlantını kontrol edip tekrar dene.", "Tamam", std::nullopt};
const ExpectedDialog kBusy{"Velmora Deveri", "Güncelleme zaten indiriliyor. Hazır olunca haber vereceğim.", "Tamam",
                           std::nullopt};
// Two labels: the user may postpone the restart. The mandatory dialog below has no cancel label,
// so it offers nothing to postpone with.
ExpectedDialog ready(const std::string& v) {
  return {"Yeni sürüm hazır", "Velmora Deveri'ün yeni sürümü (" + v + ") hazır. Yeniden başlatınca açılır.",
          "Yeniden başlat", "Sonra"};
}
ExpectedDialog mandatory(const std::string& v) {
  return {"Güncelleme yüklendi",
          "Velmora Deveri'ün önemli bir güncellemesi (" + v + ") yüklendi. Uygulama şimdi yeniden başlayacak.",
          "Yeniden başlat", std::nullopt};
}

// The pending version and the busy flag live in state reached through free functions and outlast a
// single test. Resetting on both sides keeps an earlier test from leaking in and this one from
// leaking out; a leftover pending version would stop the next check before it reached the updater.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { reset_update_state(); }
  void TearDown() override { reset_update_state(); }
  // Shared with the shell, so a test can change the scripted results between two checks of the
  // same shell.
  std::shared_ptr<UpdaterScript> script_ = std::make_shared<UpdaterScript>();
};

// --- outcomes -------------------------------------------------------------------------------------------

struct OutcomeCase {
  const char* name;
  bool interactive;
  // Runs after the shell is built and before the check, so it can set the script's results or
  // replace the shell's updater factory.
  std::function<void(UpdaterScript&, fakes::FakeShell&)> arrange;
  std::vector<ExpectedDialog> dialogs;
  std::string stderr_text;
  // Set only by a successful install; a failed one leaves it empty, so a later check may try
  // again.
  std::optional<std::string> pending_after;
  // Counts attempts, not successes: the rows whose install fails still expect 1.
  int installs;
};

class UpdateCheckOutcome : public UpdateCheck, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(UpdateCheckOutcome, AnnouncesExactly) {
  const auto& c = GetParam();
  fakes::FakeOptions options;
  // The running version is part of the options the shell is built from, so arrange would come too
  // late to change it. The row is picked by its name, and renaming it would silently drop this
  // setup.
  if (std::string(c.name).starts_with("bad_running_version")) options.config.version = "1.0";
  auto shell = shell_with(script_, options);
  c.arrange(*script_, *shell);

  std::string err;
  {
    // The scope limits the capture to the check itself. The text is copied out before the capture
    // ends, and gtest's own messages stay out of it.
    StderrCapture capture;
    check_for_updates(borrowed(shell), c.interactive);
    err = capture.text();
  }
  EXPECT_EQ(err, c.stderr_text);
  expect_dialogs(*shell, c.dialogs);
  EXPECT_EQ(updates::pending_version(), c.pending_after);
  // Must hold for the failing rows too: a flag left set would make later checks report a download
  // that is not running.
  EXPECT_FALSE(updates::update_state().busy.load()) << "the busy flag stays set";
  EXPECT_EQ(script_->install_count(), c.installs);
}

// A success holding an empty optional: the check worked and found nothing newer. That is distinct
// from the failure set by check_fails.
void up_to_date(UpdaterScript& s, fakes::FakeShell&) { s.check_result = std::optional<platform::UpdateRelease>{}; }
void check_fails(UpdaterScript& s, fakes::FakeShell&) { s.check_result = platform::fail("connection refused"); }
// Fails one step earlier than check_fails: no updater comes into being, yet the user sees the same
// dialog and only the error line differs.
void no_updater(UpdaterScript&, fakes::FakeShell& shell) {
  shell.set_updater_factory(
      []() -> platform::Result<std::unique_ptr<platform::Updater>> { return platform::fail("no endpoint"); });
}
void release_106(UpdaterScript& s, fakes::FakeShell&) { s.check_result = std::optional(release_of("1.0.6")); }
// Builds on release_106, so the check succeeds and the failure comes from the install step.
void install_fails(UpdaterScript& s, fakes::FakeShell& shell) {
  release_106(s, shell);
  s.install_result = platform::fail("Download request failed with status: 404 Not Found");
}
void mandatory_106(UpdaterScript& s, fakes::FakeShell&) {
  s.check_result = std::optional(release_of("1.0.6", {{"minimumVersion", "1.0.6"}}));
}
void mandatory_install_fails(UpdaterScript& s, fakes::FakeShell& shell) {
  mandatory_106(s, shell);
  s.install_result = platform::fail("Update signature is not valid: bad signature");
}

// Read in pairs, the rows show what the interactive flag changes. A periodic check keeps quiet
// about being up to date and about errors, though errors still reach standard error. An installed
// update is announced in both modes. bad_running_version expects 0 installs, so an unusable
// running version must stop the check before anything is installed.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateCheckOutcome,
    ::testing::Values(OutcomeCase{"up_to_date_interactive", true, up_to_date, {kUpToDate}, "", std::nullopt, 0},
                      OutcomeCase{"up_to_date_periodic", false, up_to_date, {}, "", std::nullopt, 0},
                      OutcomeCase{"check_error_interactive",
                                  true,
                                  check_fails,
                                  {kFailure},
                                  "güncelleme denetlenemedi: connection refused\n",
                                  std::nullopt,
                                  0},
                      OutcomeCase{"check_error_periodic",
                                  false,
                                  check_fails,
                                  {},
                                  "güncelleme denetlenemedi: connection refused\n",
                                  std::nullopt,
                                  0},
                      OutcomeCase{"updater_not_built",
                                  true,
                                  no_updater,
                                  {kFailure},
                                  "güncelleme denetlenemedi: no endpoint\n",
                                  std::nullopt,
                                  0},
                      OutcomeCase{"install_error_periodic",
                                  false,
                                  install_fails,
                                  {},
                                  "güncelleme denetlenemedi: Download request failed with status: 404 Not Found\n",
                                  std::nullopt,
                                  1},
                      OutcomeCase{"install_error_interactive",
                                  true,
                                  install_fails,
                                  {kFailure},
                                  "güncelleme denetlenemedi: Download request failed with status: 404 Not Found\n",
                                  std::nullopt,
                                  1},
                      OutcomeCase{"bad_running_version",
                                  true,
                                  release_106,
                                  {kFailure},
                                  "güncelleme denetlenemedi: running version is not a semantic version: 1.0\n",
                                  std::nullopt,
                                  0},
                      OutcomeCase{"installed_interactive", true, release_106, {ready("1.0.6")}, "", "1.0.6", 1},
                      OutcomeCase{"installed_periodic", false, release_106, {ready("1.0.6")}, "", "1.0.6", 1},
                      OutcomeCase{"mandatory_periodic", false, mandatory_106, {mandatory("1.0.6")}, "", "1.0.6", 1},
                      OutcomeCase{"mandatory_interactive", true, mandatory_106, {mandatory("1.0.6")}, "", "1.0.6", 1},
                      OutcomeCase{"mandatory_install_fails",
                                  false,
                                  mandatory_install_fails,
                                  {},
                                  "güncelleme denetlenemedi: Update signature is not valid: bad signature\n",
                                  std::nullopt,
                                  1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- the minimum-version rule, through a whole check ------------------------------------------------

struct MinimumCase {
  const char* name;
  // Stays raw JSON and not a string, so that rows can put a number, a boolean, null or an object
  // where the version belongs.
  json manifest_extra;  // merged into {"version": "1.1.0"}; a non-object replaces the manifest
  bool mandatory;
};

class MinimumVersion : public UpdateCheck, public ::testing::WithParamInterface<MinimumCase> {};

// Tests the rule twice with one manifest: through a complete check, where the choice of dialog
// shows the result, and by a direct call. If only the first half fails, the fault lies in the
// wiring and not in the rule.
TEST_P(MinimumVersion, DecidesTheDialog) {
  auto shell = shell_with(script_);
  script_->check_result = std::optional(release_of("1.1.0", GetParam().manifest_extra));
  // A periodic check is enough, because an installed update is announced in that mode as well.
  check_for_updates(borrowed(shell), false);
  expect_dialogs(*shell, {GetParam().mandatory ? mandatory("1.1.0") : ready("1.1.0")});

  auto running = support::SemVer::parse("1.0.5");
  ASSERT_TRUE(running);
  EXPECT_EQ(
      updates::MinimumVersionRule::is_mandatory(release_of("1.1.0", GetParam().manifest_extra).manifest, *running),
      GetParam().mandatory);
}

// The minimum is compared with the running 1.0.5, not with the offered 1.1.0: major_above is
// mandatory although 1.1.0 does not reach 2.0.0. Build metadata takes part in the order, so
// 1.0.5+1 ranks above 1.0.5, and a prerelease ranks below its release. A value that is not a
// strict version string, or a manifest that is no object, makes the update optional and causes no
// error.
INSTANTIATE_TEST_SUITE_P(Table, MinimumVersion,
                         ::testing::Values(MinimumCase{"patch_above", {{"minimumVersion", "1.0.6"}}, true},
                                           MinimumCase{"minor_above", {{"minimumVersion", "1.1.0"}}, true},
                                           MinimumCase{"major_above", {{"minimumVersion", "2.0.0"}}, true},
                                           MinimumCase{"prerelease_above", {{"minimumVersion", "1.1.0-rc.1"}}, true},
                                           MinimumCase{"build_metadata_above", {{"minimumVersion", "1.0.5+1"}}, true},
                                           MinimumCase{"equal", {{"minimumVersion", "1.0.5"}}, false},
                                           MinimumCase{"prerelease_below", {{"minimumVersion", "1.0.5-beta"}}, false},
                                           MinimumCase{"below", {{"minimumVersion", "1.0.4"}}, false},
                                           MinimumCase{"leading_v", {{"minimumVersion", "v1.1.0"}}, false},
                                           MinimumCase{"leading_space", {{"minimumVersion", " 1.1.0"}}, false},
                                           MinimumCase{"two_parts", {{"minimumVersion", "1.1"}}, false},
                                           MinimumCase{"leading_zero", {{"minimumVersion", "01.1.0"}}, false},
                                           MinimumCase{"number", {{"minimumVersion", 2}}, false},
                                           MinimumCase{"true", {{"minimumVersion", true}}, false},
                                           MinimumCase{"null", {{"minimumVersion", nullptr}}, false},
                                           MinimumCase{"object", {{"minimumVersion", {{"version", "2.0.0"}}}}, false},
                                           MinimumCase{"no_key", json::object(), false},
                                           MinimumCase{"other_case_key", {{"MinimumVersion", "2.0.0"}}, false},
                                           MinimumCase{"not_an_object", json::array({{{"minimumVersion", "2.0.0"}}}),
                                                       false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without a release there is no manifest and hence no minimum to apply, so the user gets the plain
// up-to-date dialog and nothing is installed.
TEST_F(UpdateCheck, MinimumVersionIsNotReadWhenUpToDate) {
  auto shell = shell_with(script_);
  script_->check_result = std::optional<platform::UpdateRelease>{};  // the updater found 1.0.5 not newer
  check_for_updates(borrowed(shell), true);
  expect_dialogs(*shell, {kUpToDate});
  EXPECT_EQ(script_->install_count(), 0);
}

// --- the pending guard ------------------------------------------------------------------------------

TEST_F(UpdateCheck, AfterAnInstallNoCheckReachesTheUpdater) {
  auto shell = shell_with(script_);
  // Differs from the running version in build metadata alone, and the full string has to survive
  // into the pending version and the dialog text.
  script_->check_result = std::optional(release_of("1.0.5+2"));
  check_for_updates(borrowed(shell), false);
  ASSERT_EQ(updates::pending_version(), "1.0.5+2");
  // Baseline for the comparison below: the count must still be 1 after two more checks.
  ASSERT_EQ(updaters_made(*shell), 1u);

  check_for_updates(borrowed(shell), false);  // periodic: nothing at all
  check_for_updates(borrowed(shell), true);   // tray: the ready dialog again
  EXPECT_EQ(updaters_made(*shell), 1u);
  EXPECT_EQ(script_->check_count(), 1);
  // Three checks but two dialogs: one from the install and one from the tray check. The periodic
  // check in between adds none.
  expect_dialogs(*shell, {ready("1.0.5+2"), ready("1.0.5+2")});
}

TEST_F(UpdateCheck, LaterKeepsRunningAndTheTrayShowsTheSameVersion) {
  auto shell = shell_with(script_);
  script_->check_result = std::optional(release_of("1.0.6"));
  check_for_updates(borrowed(shell), true);
  ASSERT_EQ(shell->fake_dialogs().count(), 1u);
  // The return value tells whether the answer led to a restart. Postponing must not, and the
  // installed version stays pending.
  EXPECT_FALSE(shell->fake_dialogs().answer(0, DialogAnswer{DialogAnswer::Kind::custom, "Sonra"}));
  EXPECT_EQ(shell->restarts(), 0);

  check_for_updates(borrowed(shell), true);
  expect_dialogs(*shell, {ready("1.0.6"), ready("1.0.6")});
  // The second dialog came from the stored pending version, so no second updater was needed.
  EXPECT_EQ(updaters_made(*shell), 1u);
  // Index 1 is the dialog shown again. It must be as able to restart the application as the first
  // one was.
  EXPECT_TRUE(shell->fake_dialogs().answer(1, DialogAnswer{DialogAnswer::Kind::custom, "Yeniden başlat"}));
  EXPECT_EQ(shell->restarts(), 1);
}

TEST_F(UpdateCheck, AFailedCheckLeavesTheNextOneFree) {
  auto shell = shell_with(script_);
  script_->check_result = platform::fail("timed out");
  {
    // Keeps the expected error line out of the test output; its wording is checked in the outcome
    // table.
    StderrCapture capture;
    check_for_updates(borrowed(shell), false);
  }
  // The same shell now finds a release. Reaching the updater a second time shows that the failure
  // released the busy flag and left no pending version.
  script_->check_result = std::optional(release_of("1.0.6"));
  check_for_updates(borrowed(shell), false);
  EXPECT_EQ(script_->check_count(), 2);
  EXPECT_EQ(updates::pending_version(), "1.0.6");
}

// --- the busy guard ---------------------------------------------------------------------------------

TEST_F(UpdateCheck, ConcurrentChecksReachTheUpdaterOnce) {
  auto shell = shell_with(script_);
  // Closed before the thread starts, so that the periodic check is sure to stop inside the
  // updater.
  script_->gate_closed = true;
  std::thread periodic([&] { check_for_updates(borrowed(shell), false); });
  // Returns once the first check has reached the updater. From then on the busy flag is held, and
  // the two calls below meet it without depending on timing.
  ASSERT_TRUE(script_->wait_for_checks(1));

  check_for_updates(borrowed(shell), true);   // a tray check: the busy notice
  check_for_updates(borrowed(shell), false);  // another periodic one: silence
  expect_dialogs(*shell, {kBusy});
  // A refused check must not clear a flag it does not own, or the next caller would start a second
  // download beside the first.
  EXPECT_TRUE(updates::update_state().busy.load()) << "the notice must leave the flag to the running check";

  script_->open_gate();
  periodic.join();
  EXPECT_FALSE(updates::update_state().busy.load());
  EXPECT_EQ(updaters_made(*shell), 1u);
  EXPECT_EQ(script_->check_count(), 1);

  // Shows that the flag was really released: this call gets through to the updater and reports the
  // result instead of the busy notice.
  check_for_updates(borrowed(shell), true);  // free again
  expect_dialogs(*shell, {kBusy, kUpToDate});
}

TEST_F(UpdateCheck, ManyConcurrentManualChecksLetExactlyOneThrough) {
  auto shell = shell_with(script_);
  script_->gate_closed = true;
  constexpr int kChecks = 8;
  std::vector<std::thread> checks;
  for (int i = 0; i < kChecks; ++i) checks.emplace_back([&] { check_for_updates(borrowed(shell), true); });
  // One thread has passed the guard and waits at the gate, holding the flag while the others
  // arrive.
  ASSERT_TRUE(script_->wait_for_checks(1));
  // The gate may open only after all seven notices. Opened earlier, a slow thread could find the
  // flag free again and run a second check, which would break the counts below.
  ASSERT_TRUE(shell->fake_dialogs().wait_for_count(kChecks - 1));  // every other one got the notice
  script_->open_gate();
  for (auto& t : checks) t.join();

  const auto shown = shell->fake_dialogs().shown();
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kChecks));
  int busy = 0, up_to_date = 0;
  // Counting by text makes the result independent of the order in which the dialogs were recorded.
  for (const auto& d : shown) {
    busy += d.spec.text == kBusy.text ? 1 : 0;
    up_to_date += d.spec.text == kUpToDate.text ? 1 : 0;
  }
  EXPECT_EQ(busy, kChecks - 1);
  EXPECT_EQ(up_to_date, 1);
  EXPECT_EQ(script_->check_count(), 1);
}

// --- dialogs and their answers ------------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  DialogAnswer answer;
  // Concerns the ready dialog only; the mandatory one restarts on each of these answers and the
  // info dialog on none.
  bool ready_restarts;
};

class DialogAnswers : public UpdateCheck, public ::testing::WithParamInterface<AnswerCase> {};

// One answer goes to three kinds of dialog, addressed by the order in which they were shown: 0 is
// ready, 1 mandatory, 2 information.
TEST_P(DialogAnswers, ReadyRestartsOnlyWhenConfirmedMandatoryAlways) {
  auto shell = shell_with(script_);
  updates::show_update_ready_dialog(borrowed(shell), "1.0.6");
  updates::show_mandatory_update_dialog(borrowed(shell), "1.0.6");
  updates::show_info_dialog(borrowed(shell), "Velmora Deveri güncel (sürüm 1.0.5).");
  ASSERT_EQ(shell->fake_dialogs().count(), 3u);

  EXPECT_EQ(shell->fake_dialogs().answer(0, GetParam().answer), GetParam().ready_restarts);
  EXPECT_TRUE(shell->fake_dialogs().answer(1, GetParam().answer));
  EXPECT_FALSE(shell->fake_dialogs().answer(2, GetParam().answer));
  // The mandatory dialog always adds one restart and the ready dialog adds one more when
  // confirmed, so a confirming answer gives 2 and a refusing one 1.
  EXPECT_EQ(shell->restarts(), GetParam().ready_restarts ? 2 : 1);
}

// A custom answer confirms only if its text equals the dialog's own confirm label. With "Yeniden
// başlat" set, the default "Ok" does not count, nor does the same label with a lowercase first
// letter. The yes and ok kinds confirm without regard to the label.
INSTANTIATE_TEST_SUITE_P(
    Answers, DialogAnswers,
    ::testing::Values(AnswerCase{"yes", {DialogAnswer::Kind::yes, ""}, true},
                      AnswerCase{"ok", {DialogAnswer::Kind::ok, ""}, true},
                      AnswerCase{"confirm_label", {DialogAnswer::Kind::custom, "Yeniden başlat"}, true},
                      AnswerCase{"cancel_label", {DialogAnswer::Kind::custom, "Sonra"}, false},
                      AnswerCase{"default_label_when_one_is_set", {DialogAnswer::Kind::custom, "Ok"}, false},
                      AnswerCase{"other_text", {DialogAnswer::Kind::custom, "yeniden başlat"}, false},
                      AnswerCase{"no", {DialogAnswer::Kind::no, ""}, false},
                      AnswerCase{"cancel", {DialogAnswer::Kind::cancel, ""}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With no confirm label, a custom answer is compared with "Ok" instead. The same answer is refused
// in the table above, where a label is set, and "Tamam" is refused here because it was never given
// as the label.
TEST(ConfirmRule, WithoutAConfirmLabelOkIsTheLabel) {
  struct Case {
    const char* name;
    DialogAnswer answer;
    bool confirms;
  };
  const Case cases[] = {
      {"custom_ok", {DialogAnswer::Kind::custom, "Ok"}, true},
      {"custom_other", {DialogAnswer::Kind::custom, "Tamam"}, false},
      {"yes", {DialogAnswer::Kind::yes, ""}, true},
      {"no", {DialogAnswer::Kind::no, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updates::answer_confirms(c.answer, std::nullopt), c.confirms);
  }
}

TEST_F(UpdateCheck, ADialogThatCannotBeShownIsDropped) {
  auto shell = shell_with(script_);
  // Showing a dialog now fails, and such a dialog is not recorded either, hence the count of 0
  // below.
  shell->fake_dialogs().fail = true;
  // A mandatory update is the strictest case: even here the restart hangs on the dialog's answer,
  // so without a dialog the application keeps running. The install did happen, and the version
  // therefore stays pending for a later tray check to announce.
  script_->check_result = std::optional(release_of("1.0.6", {{"minimumVersion", "1.0.6"}}));
  check_for_updates(borrowed(shell), true);
  EXPECT_EQ(updates::pending_version(), "1.0.6");
  EXPECT_EQ(shell->restarts(), 0);
  EXPECT_EQ(shell->fake_dialogs().count(), 0u);
}

}  // namespace
}  // namespace velmora::test
