// Notifications: identifiers, the click route back to the page, the delegate and the diagnostic lines.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "app/notifications.hpp"
#include "fakes/fake_shell.hpp"

namespace velmora::app {
namespace {

using fakes::FakeShell;
using platform::NotificationError;

// The log is not cleared here, so entries from creating the window may remain; callers look for
// single lines instead of comparing the whole log.
std::shared_ptr<FakeShell> shell_with_main_window() {
  auto shell = FakeShell::create();
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = *support::Url::parse("https://velmoracampus.com/");
  EXPECT_TRUE(shell->create_window(std::move(spec)).has_value());
  return shell;
}

// The values sit on both sides of the 64-bit limit, since a conversion through a 64-bit integer
// would pass the small rows and fail from u64_max + 1 on.
TEST(NotificationIds, NanosecondTextHasNoLeadingZeros) {
  // Stored in the wider Nanos so that adding one further down gives 18446744073709551616 and does
  // not wrap to zero.
  const Nanos u64_max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    Nanos value;
    const char* text;
  } cases[] = {
      {"zero", 0, "0"},
      {"one digit", 7, "7"},
      {"power of ten", 1'000'000'000, "1000000000"},
      {"64-bit maximum", u64_max, "18446744073709551615"},
      {"just past 64 bits", u64_max + 1, "18446744073709551616"},
      {"128-bit maximum", ~Nanos{0}, "340282366920938463463374607431768211455"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nanos_text(c.value), c.text);
  }
}

// The result is seconds times 1,000,000,000 plus nanoseconds: 1,700,000,000 s and 123,456,789 ns
// give 1700000000123456789. The largest seconds value gives 28 digits, so the arithmetic has to be
// done in 128 bits. Times before the epoch become 0, including -1 s plus 500,000,000 ns, which is
// half a second before it.
TEST(NotificationIds, ClockReadingsBecomeNanosecondsAndZeroBeforeTheEpoch) {
  const struct {
    const char* name;
    std::int64_t seconds, nanoseconds;
    const char* text;
  } cases[] = {
      {"the epoch", 0, 0, "0"},
      {"just after", 0, 1, "1"},
      {"seconds and nanoseconds", 1'700'000'000, 123'456'789, "1700000000123456789"},
      {"beyond 64 bits", std::numeric_limits<std::int64_t>::max(), 999'999'999, "9223372036854775807999999999"},
      {"a second before", -1, 0, "0"},
      {"half a second before", -1, 500'000'000, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nanos_text(nanos_since_epoch(c.seconds, c.nanoseconds)), c.text);
  }
  // The real clock reads between two readings of the system clock.
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  // Taken between two readings of the same clock; equal values are allowed at both ends because
  // successive readings may coincide.
  const Nanos now = now_nanos();
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_GE(now, static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()));
  EXPECT_LE(now, static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(after).count()));
}

// The page's number stands directly after the prefix and ends at the next hyphen, which is what
// lets a click recover it from the identifier. The time behind it may use the full 128 bits.
TEST(NotificationIds, IdentifierForms) {
  EXPECT_EQ(app_notification_id(1'700'000'000'000'000'123), "qz-1700000000000000123");
  EXPECT_EQ(page_notification_id(12, 5), "qzpage-12-5");
  EXPECT_EQ(page_notification_id(0, 0), "qzpage-0-0");
  EXPECT_EQ(page_notification_id(4294967295u, ~Nanos{0}), "qzpage-4294967295-340282366920938463463374607431768211455");
  // The "&&" makes the script do nothing on a page that has not defined the function, where a
  // plain call would throw.
  EXPECT_EQ(click_script(12), "window.__qzNotifyClick && window.__qzNotifyClick(12)");
}

// One table serves both the parser test and the click test, so each identifier is checked as text
// and through the whole click route.
struct IdCase {
  const char* name;
  const char* identifier;
  // Absence is kept apart from 0, because 0 is a valid page number.
  std::optional<std::uint32_t> id;
};

// A valid identifier is "qzpage-", at most one plus sign, then digits up to the next hyphen or the
// end, with a value that fits 32 bits. So "qzpage-+012" would give 12, "qzpage--5" has no digits
// before its hyphen, and 4294967296 is one too large. What follows the second hyphen is not
// examined.
const IdCase ID_CASES[] = {
    {"plain", "qzpage-12-1700000000000000000", 12},
    {"no further hyphen", "qzpage-12", 12},
    {"rest after the hyphen ignored", "qzpage-12-x-y-", 12},
    {"leading zeros", "qzpage-012-5", 12},
    {"one plus sign", "qzpage-+12-5", 12},
    {"zero", "qzpage-0-5", 0},
    {"largest", "qzpage-4294967295-5", 4294967295u},
    {"bare prefix", "qzpage-", std::nullopt},
    {"hyphen at once", "qzpage--5", std::nullopt},
    {"lone plus", "qzpage-+", std::nullopt},
    {"lone plus before hyphen", "qzpage-+-5", std::nullopt},
    {"two plus signs", "qzpage-++12-5", std::nullopt},
    {"minus sign", "qzpage--12-5", std::nullopt},
    {"letter", "qzpage-1a-5", std::nullopt},
    {"blank", "qzpage- 12-5", std::nullopt},
    {"trailing blank", "qzpage-12 -5", std::nullopt},
    {"above 32 bits", "qzpage-4294967296-5", std::nullopt},
    {"far above 64 bits", "qzpage-99999999999999999999999-5", std::nullopt},
    {"six bytes", "qzpage", std::nullopt},
    {"capital prefix", "QZPAGE-12-5", std::nullopt},
    {"application notice", "qz-1700000000000000000", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(NotificationClicks, PageIdParse) {
  for (const auto& c : ID_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_page_notification_id(c.identifier), c.id);
  }
}

TEST(NotificationClicks, EveryClickShowsTheWindowAndOnlyPageIdsReachThePage) {
  for (const auto& c : ID_CASES) {
    SCOPED_TRACE(c.name);
    // A new shell per row, so that the visible and focused flags and the list of evaluated scripts
    // cannot come from an earlier click.
    auto shell = shell_with_main_window();
    const platform::AppHandle app = shell->handle();
    int completions = 0;
    // The handler takes a pointer to the handle, which must stay valid for the call. The counter
    // is read straight afterwards, so the completion has to run before the handler returns.
    handle_notification_response(&app, c.identifier, [&] { ++completions; });
    EXPECT_EQ(completions, 1);
    const auto window = shell->window("main");
    EXPECT_TRUE(window->visible && window->focused);
    EXPECT_TRUE(shell->log().contains("main: show"));
    std::vector<std::string> expected;
    // Tests whether a number is present, not its value, so page number 0 must reach the page as
    // well. For other identifiers the list stays empty, which proves that no script was run.
    if (c.id) expected.push_back(click_script(*c.id));
    EXPECT_EQ(window->evals, expected);
  }
}

// The completion must run once per click even when there is nothing to show. The counter is not
// reset, so the expected totals 1, 2 and 3 each stand for one further call.
TEST(NotificationClicks, CompletesOnceWithoutAWindowOrAHandle) {
  auto shell = FakeShell::create();
  const platform::AppHandle app = shell->handle();
  int completions = 0;
  handle_notification_response(&app, "qzpage-12-5", [&] { ++completions; });
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(shell->log().ops().empty());

  // A null pointer stands for a click that arrives while no application handle is available.
  handle_notification_response(nullptr, "qzpage-12-5", [&] { ++completions; });
  EXPECT_EQ(completions, 2);

  // A failing evaluation is dropped; the completion still runs.
  auto failing = shell_with_main_window();
  failing->window("main")->fail_operations = true;
  const platform::AppHandle failing_app = failing->handle();
  handle_notification_response(&failing_app, "qzpage-3-5", [&] { ++completions; });
  EXPECT_EQ(completions, 3);
}

// The expected 26 is 2 + 8 + 16, three option bits for the three ways of presenting named in the
// test. Application and page notifications are treated alike, even with an empty title and body.
TEST(NotificationDelegate, PresentsAsBannerListAndSoundAndCompletesEveryClick) {
  auto shell = shell_with_main_window();
  prepare_notifications(shell->handle());
  auto& centre = shell->fake_notifications();
  // Fatal, because the next check and the calls after it depend on an installed delegate.
  ASSERT_NE(centre.delegate, nullptr);
  EXPECT_NE(dynamic_cast<QZNotificationDelegate*>(centre.delegate.get()), nullptr);
  EXPECT_EQ(centre.present({"qz-1", "t", "b", true}), 26u);
  EXPECT_EQ(centre.present({"qzpage-1-1", "", "", true}), 26u);
  // Whichever handle the process holds, each click completes exactly once.
  for (const char* identifier : {"qz-1", "qzpage-7-1", "qzpage-x", ""}) {
    SCOPED_TRACE(identifier);
    EXPECT_EQ(centre.click(identifier), 1);
  }
}

// The requested options 7 are 1 + 2 + 4, one bit for each of badge, sound and alert.
TEST(NotificationDelegate, PreparationInstallsOneDelegateAndAsksForBadgeSoundAndAlert) {
  auto first = FakeShell::create();
  prepare_notifications(first->handle());
  auto& centre = first->fake_notifications();
  EXPECT_EQ(centre.delegate_sets, 1);
  EXPECT_EQ(centre.authorization_requests, std::vector<unsigned>{7u});
  // The stored delegate belongs to the process, and another test may have set it earlier. The test
  // therefore checks that it stays the same, not that it came from this shell.
  const auto kept = notification_delegate();
  ASSERT_NE(kept, nullptr);

  // A later preparation installs its own delegate but the process keeps the first one it stored.
  auto second = FakeShell::create();
  prepare_notifications(second->handle());
  EXPECT_EQ(second->fake_notifications().delegate_sets, 1);
  EXPECT_EQ(notification_delegate(), kept);
}

// Preparation has to leave both the delegate and the permission request alone when called from
// another thread, while posting does not depend on preparation having happened.
TEST(NotificationDelegate, PreparationOffTheMainThreadDoesNothing) {
  auto shell = FakeShell::create();
  // The temporary thread must be joined before it is destroyed, or the program would terminate;
  // joining also makes the checks below free of races.
  std::thread([app = shell->handle()] { prepare_notifications(app); }).join();
  EXPECT_EQ(shell->fake_notifications().delegate, nullptr);
  EXPECT_EQ(shell->fake_notifications().delegate_sets, 0);
  EXPECT_TRUE(shell->fake_notifications().authorization_requests.empty());
  // Posting still works.
  notify(shell->handle(), "t", "b");
  EXPECT_EQ(shell->fake_notifications().requests().size(), 1u);
}

// Eight threads ask for the class at about the same time, and the matching addresses show that
// they share one registration.
TEST(NotificationDelegate, TheClassIsRegisteredOncePerProcess) {
  // Sized in advance so that each thread writes to its own element; no lock is needed and nothing
  // is reallocated while they run.
  std::vector<const NotificationDelegateClass*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is copied, since the loop changes it while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = &register_notification_delegate_class(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto* cls : seen) EXPECT_EQ(cls, seen.front());
  EXPECT_EQ(seen.front()->name, "QZNotificationDelegate");
  const auto a = seen.front()->make();
  const auto b = seen.front()->make();
  EXPECT_NE(dynamic_cast<QZNotificationDelegate*>(a.get()), nullptr);
  // The class is shared, but make() hands out a separate object per call.
  EXPECT_NE(a, b);
}

TEST(NotificationPosting, NoticesAndPageNotificationsReachTheCentreUnchanged) {
  auto shell = FakeShell::create();
  // Long enough to show that the title is passed on without being shortened.
  const std::string long_title(500, 't');
  notify(shell->handle(), long_title, "gövde");
  post_notification(shell->handle(), "Başlık", "", "qzpage-4-99");
  const auto requests = shell->fake_notifications().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].title, long_title);
  EXPECT_EQ(requests[0].body, "gövde");
  EXPECT_TRUE(requests[0].default_sound);
  // Fatal, so that cutting three characters off below removes exactly the prefix "qz-".
  ASSERT_TRUE(requests[0].identifier.starts_with("qz-"));
  const std::string digits = requests[0].identifier.substr(3);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  // Rules out padding with zeros and also the single "0" that a clock set before the epoch would
  // produce.
  EXPECT_NE(digits.front(), '0');
  EXPECT_EQ(requests[1].identifier, "qzpage-4-99");
  EXPECT_EQ(requests[1].title, "Başlık");
  EXPECT_EQ(requests[1].body, "");
}

// The whole captured text is compared, line break included. The error's code and message appear in
// brackets after a refused permission, while a failed delivery prints the message alone and a
// successful one prints nothing.
TEST(NotificationDiagnostics, StandardErrorLines) {
  const struct {
    const char* name;
    std::function<void()> act;
    const char* line;
  } cases[] = {
      {"permission granted", [] { on_notification_permission_result(true, std::nullopt); }, "bildirim izni: true\n"},
      {"permission refused with an error",
       [] {
         on_notification_permission_result(false, NotificationError{-3, "açıklama"});
       },
       "bildirim izni: false (-3 açıklama)\n"},
      {"permission refused without an error", [] { on_notification_permission_result(false, std::nullopt); },
       "bildirim izni: false\n"},
      {"delivery failed",
       [] {
         notification_completion(NotificationError{1, "Bildirimlere izin verilmedi"});
       },
       "bildirim gösterilemedi: Bildirimlere izin verilmedi\n"},
      {"delivered", [] { notification_completion(std::nullopt); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    c.act();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(NotificationDiagnostics, TheCentreCompletionsWriteTheirLines) {
  auto shell = FakeShell::create();
  prepare_notifications(shell->handle());
  notify(shell->handle(), "t", "b");
  // Preparing and posting come before the capture starts, so just the lines written by the
  // completions are compared.
  auto& centre = shell->fake_notifications();
  ::testing::internal::CaptureStderr();
  centre.complete_authorization(false, NotificationError{-3, "açıklama"});
  centre.complete(0, std::nullopt);
  // The same request is completed a second time, now with an error. The success before it adds no
  // line, and the code 5 is not printed.
  centre.complete(0, NotificationError{5, "yok"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "bildirim izni: false (-3 açıklama)\nbildirim gösterilemedi: yok\n");
}

}  // namespace
}  // namespace velmora::app
