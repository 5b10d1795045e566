// The set-up hook against the in-memory shell: the order of its steps, the main window and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/downloads.hpp"
#include "app/page_script.hpp"
#include "app/policies.hpp"
#include "app/setup.hpp"
#include "app/shared_app.hpp"
#include "app/zoom.hpp"
#include "fakes/fake_shell.hpp"
#include "velmora/settings.hpp"

namespace velmora::app {
namespace {

using fakes::FakeOptions;
using fakes::FakeShell;

// Writes "spawn" into the shell's log and keeps the task unrun, so the order of the steps shows in one list.
class LoggingRuntime : public platform::AsyncRuntime {
 public:
  // Keeps a reference, so the log has to outlive any spawn on this runtime. SetupTest holds on to
  // its shells until the test is over.
  explicit LoggingRuntime(fakes::OpLog& log) : log_(log) {}
  void spawn(std::function<void()> task) override {
    log_.add("spawn");
    tasks.push_back(std::move(task));
  }
  // Drops both functions: neither the work nor its completion callback runs, and only the log
  // entry shows that the call was made.
  void spawn_blocking(std::function<void()>, std::function<void(platform::Status)>) override {
    log_.add("spawn_blocking");
  }
  std::vector<std::function<void()>> tasks;

 private:
  fakes::OpLog& log_;
};

// Resolves a path against the configured site, so expected addresses follow that setting: "/a"
// becomes the site's origin followed by /a. The result is dereferenced unchecked, so pass only
// paths that parse.
support::Url site_page(std::string_view path) {
  const auto site = site_url();
  return *support::Url::parse(path, &site);
}

TEST(SetupRules, HiddenFlagTable) {
  // The flag must equal a whole argument byte for byte, at any position, the first included. In
  // the NUL case the explicit length of 8 keeps the zero byte after the seven characters; a plain
  // literal would end before it and match. Bytes that are not UTF-8 in one argument do not stop
  // the search in the next.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {"no flag", {"/opt/v/bin/velmora-deveri"}, false},
      {"flag after the program", {"/opt/v/bin/velmora-deveri", "--gizli"}, true},
      {"flag among others", {"/opt/v/bin/velmora-deveri", "-x", "--gizli", "y"}, true},
      {"flag as the program path", {"--gizli"}, true},
      {"capitals", {"/p", "--GIZLI"}, false},
      {"with a value", {"/p", "--gizli=1"}, false},
      {"single hyphen", {"/p", "-gizli"}, false},
      {"leading blank", {"/p", " --gizli"}, false},
      {"trailing NUL", {"/p", std::string("--gizli\0", 8)}, false},
      {"after invalid UTF-8", {"/p", "\xff\xfe", "--gizli"}, true},
      {"dotless i in capitals", {"/p", "--g\xC4\xB0zli"}, false},
      {"no arguments", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hidden_flag(c.args), c.hidden);
  }
}

TEST(SetupRules, StartPageUrl) {
  const struct {
    const char* name;
    const char* site;
    const char* relative;
  } cases[] = {
      {"the service", "https://velmoracampus.com", "index.html?site=https%3A%2F%2Fvelmoracampus.com%2F"},
      {"loopback with a port", "http://127.0.0.1:8080", "index.html?site=http%3A%2F%2F127.0.0.1%3A8080%2F"},
      {"hyphens and digits", "https://kamp-us2.example", "index.html?site=https%3A%2F%2Fkamp-us2.example%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_page_url_for(*support::Url::parse(c.site)).relative, c.relative);
  }
  // Without an argument the configured site is used; the expected value is computed, so a change
  // of that setting does not break the test.
  EXPECT_EQ(StartPageUrl().relative, "index.html?site=" + support::form_urlencode(site_url().href()));
}

TEST(SetupRules, UserAgent) {
  EXPECT_EQ(AppUserAgent("1.0.5"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "VelmoraDeveriDesktop/1.0.5");
  // The version goes in unchanged: neither the pre-release part nor the "+7" is cut or escaped.
  EXPECT_EQ(AppUserAgent("2.0.0-beta.1+7"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "VelmoraDeveriDesktop/2.0.0-beta.1+7");
}

// A test takes a shell from make_shell, arms whatever should fail on its fakes, calls run_setup
// and then reads the log, mostly through steps(). One test may make several shells; they are kept
// until TearDown, which deletes their home folders.
class SetupTest : public testing::Test {
 protected:
  std::shared_ptr<FakeShell> make_shell(FakeOptions options = {}) {
    auto shell = FakeShell::create(std::move(options));
    // Replaced with each new shell, so runtime_ shows only the tasks of the shell made last.
    runtime_ = std::make_shared<LoggingRuntime>(shell->log());
    // Must happen before the hook runs, or its spawn would go to the shell's former runtime and be
    // absent from the list of steps.
    shell->use_runtime(runtime_);
    shells_.push_back(shell);
    return shell;
  }
  void TearDown() override {
    for (const auto& shell : shells_) std::filesystem::remove_all(shell->home());
  }
  platform::Status run_setup(const std::shared_ptr<FakeShell>& shell) {
    // The hook gets the fixture's own map, so a test can look up what the download hook stored.
    return setup_application(shell->handle(), downloads_);
  }
  static std::vector<std::string> steps(const std::shared_ptr<FakeShell>& shell) {
    // The steps the hook takes itself, without what the window-state plug-in or notifications log.
    std::vector<std::string> out;
    for (const auto& op : shell->log().ops()) {
      // Menu entries and the query for the tray's check mark are logged as well. Leaving them out
      // keeps the expected lists independent of how many entries the menus have.
      if (op.starts_with("notifications ") || op.starts_with("new_item") || op.starts_with("new_check_item") ||
          op == "autostart is_enabled")
        continue;
      out.push_back(op);
    }
    return out;
  }

  std::shared_ptr<DownloadDestinations> downloads_ = std::make_shared<DownloadDestinations>();
  std::shared_ptr<LoggingRuntime> runtime_;
  std::vector<std::shared_ptr<FakeShell>> shells_;
};

TEST_F(SetupTest, StepsInOrder) {
  auto shell = make_shell();
  // Three links, two of them usable: "open/a" leads to /a and "b?x=1" to /b?x=1, while "open" with
  // nothing after it gives no page. It is skipped without holding up the link after it.
  shell->fake_deep_links().current_links = std::optional<std::vector<std::string>>{
      {"velmoracampus-desktop://open/a", "velmoracampus-desktop://open", "velmoracampus-desktop://b?x=1"}};
  ASSERT_TRUE(run_setup(shell));

  const std::vector<std::string> show = {"main: unminimize", "main: show", "main: focus"};
  std::vector<std::string> expected = {"create_window main",
                                       "main: zoom 0.850000",
                                       "default_menu_bar",
                                       "set_app_menu",
                                       "add_menu_event_handler",
                                       "create_tray tray",
                                       "spawn"};
  // Each accepted link first brings the window back and then navigates, so the three show steps
  // come before both addresses.
  expected.insert(expected.end(), show.begin(), show.end());
  expected.push_back("main: navigate " + site_page("/a").href());
  expected.insert(expected.end(), show.begin(), show.end());
  expected.push_back("main: navigate " + site_page("/b?x=1").href());
  // Listening comes last, after the links that were already waiting have been handled.
  expected.push_back("listen deep-link://new-url");
  EXPECT_EQ(steps(shell), expected);

  // The zoom applied when the home folder holds no zoom file, the same 0.85 as in the second step
  // above.
  EXPECT_EQ(current_zoom(), 0.85);
  EXPECT_FALSE(std::filesystem::exists(shell->home() / ".config")) << "start-up writes no zoom file";
  EXPECT_EQ(shell->window("main")->current_url->pathname(), "/b") << "the last accepted link stays";
  // The task is only stored here, so nothing it would do can add entries to the list.
  EXPECT_EQ(runtime_->tasks.size(), 1u);
  EXPECT_EQ(shell->fake_notifications().authorization_requests.back(),
            platform::kAuthBadge | platform::kAuthSound | platform::kAuthAlert);
  ASSERT_NE(shared_app(), nullptr);
  // The default program path of the fake must not set off the warning tested in
  // TranslocationWarning.
  EXPECT_EQ(shell->fake_dialogs().count(), 0u);
}

TEST_F(SetupTest, MainWindowSpec) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool visible;
  } cases[] = {
      {"shown", {"/opt/v/bin/velmora-deveri"}, true},
      {"hidden", {"/opt/v/bin/velmora-deveri", "--gizli"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOptions options;
    options.args = c.args;
    auto shell = make_shell(options);
    ASSERT_TRUE(run_setup(shell));
    const auto& spec = shell->window("main")->spec;
    EXPECT_EQ(spec.label, "main");
    // The window opens a page packed with the app, not the site itself; the site's address travels
    // in that page's query.
    ASSERT_TRUE(std::holds_alternative<platform::AppPageUrl>(spec.url));
    EXPECT_EQ(std::get<platform::AppPageUrl>(spec.url).relative, StartPageUrl().relative);
    EXPECT_EQ(spec.title, "Velmora Deveri");
    EXPECT_EQ(spec.inner_size, (platform::Size{1280, 820}));
    EXPECT_EQ(spec.min_inner_size, (platform::Size{420, 560}));
    EXPECT_TRUE(spec.center);
    EXPECT_EQ(spec.visible, c.visible);
    // Checks the window's state after the whole hook, besides what the specification asked for: no
    // later step may show a window that was started hidden.
    EXPECT_EQ(shell->window("main")->visible, c.visible);
    EXPECT_EQ(spec.background, (platform::Rgba{10, 10, 10, 255}));
    EXPECT_EQ(spec.webview_background, (platform::Rgba{10, 10, 10, 255}));
    EXPECT_EQ(spec.theme, platform::Theme::dark);
    EXPECT_EQ(spec.user_agent, AppUserAgent("1.0.5"));
    // Exactly one script, the prepared one; a second would fail the comparison.
    EXPECT_EQ(spec.main_frame_scripts, std::vector<std::string>{prepared_page_script()});
    EXPECT_FALSE(spec.drag_drop_handler);
    const auto& hooks = spec.hooks;
    EXPECT_TRUE(hooks.on_navigation && hooks.on_new_window && hooks.on_download && hooks.on_media_permission &&
                hooks.on_page_load && hooks.on_title_changed);
  }
}

TEST_F(SetupTest, HooksOfTheMainWindow) {
  auto shell = make_shell();
  ASSERT_TRUE(run_setup(shell));
  // Drops the steps of set-up, so the list below holds only what the requests cause.
  shell->log().clear();

  // A page outside the site is refused in the window and handed to open_url instead.
  EXPECT_FALSE(shell->navigate_request("main", *support::Url::parse("https://example.com/x")));
  EXPECT_TRUE(shell->navigate_request("main", site_page("/x")));
  // A site page that asks for a new window is loaded in the main window.
  shell->new_window_request("main", site_page("/y"));
  // The number in brackets at the front of the title becomes the badge: "(3) Velmora" gives 3.
  shell->title_change("main", "(3) Velmora");
  EXPECT_EQ(shell->media_request("main", platform::MediaCaptureKind::microphone), platform::PermissionAnswer::grant);
  EXPECT_EQ(shell->media_request("main", platform::MediaCaptureKind::camera), platform::PermissionAnswer::deny);
  // Six requests leave three entries: the allowed navigation and the two media questions are
  // answered without any logged step.
  EXPECT_EQ(shell->log().ops(),
            (std::vector<std::string>{"open_url https://example.com/x", "main: navigate " + site_page("/y").href(),
                                      "main: badge 3"}));

  // The download hook shares the map the closure holds.
  const auto file = site_page("/dosya.pdf");
  EXPECT_TRUE(shell->download("main", platform::DownloadRequested{file, "/home/u/Downloads/dosya.pdf"}));
  // The destination is stored under the full href of the file, which is the key to look it up
  // with.
  EXPECT_EQ(downloads_->take(file.href()), std::filesystem::path("/home/u/Downloads/dosya.pdf"));
}

TEST_F(SetupTest, TranslocationWarning) {
  // A warning is due when the path starts with "/Volumes/" or contains "/AppTranslocation/", with
  // capitals and both slashes as written. "/opt/Volumes/v" and "/private/AppTranslocation"
  // therefore pass without one. Bytes that are not UTF-8 do not hinder the match, and a path that
  // cannot be read gives no warning.
  const struct {
    const char* name;
    platform::Result<std::string> exe;
    bool warned;
  } cases[] = {
      {"installed", std::string("/opt/velmora-deveri/bin/velmora-deveri"), false},
      {"mounted disk image", std::string("/Volumes/Velmora Deveri/Velmora Deveri.app/Contents/MacOS/v"), true},
      {"translocated",
       std::string("/private/var/folders/x/T/AppTranslocation/1A2B/d/Velmora Deveri.app/Contents/MacOS/v"), true},
      {"volumes in lower case", std::string("/volumes/Velmora/v"), false},
      {"translocation in lower case", std::string("/private/var/apptranslocation/1/v"), false},
      {"volumes not at the start", std::string("/opt/Volumes/v"), false},
      {"translocation without the closing slash", std::string("/private/AppTranslocation"), false},
      {"invalid UTF-8 on a volume", std::string("/Volumes/\xff\xfe/v"), true},
      {"path unknown", platform::fail("no /proc"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOptions options;
    options.exe = c.exe;
    auto shell = make_shell(options);
    // Set-up succeeds in every case, so the warning informs the user but does not stop the start.
    ASSERT_TRUE(run_setup(shell));
    // Also guards front() below, which needs at least one dialog.
    ASSERT_EQ(shell->fake_dialogs().count(), c.warned ? 1u : 0u);
    if (!c.warned) continue;
    const auto spec = shell->fake_dialogs().shown().front().spec;
    EXPECT_EQ(spec.kind, platform::DialogKind::warning);
    EXPECT_EQ(spec.title, "Uygulamalar klasörüne taşı");
    EXPECT_EQ(spec.text,
              "Velmora Deveri'ü Uygulamalar klasörüne taşımadan açtın. Böyle açılınca güncellemeler kurulamaz.\n\n"
              "Uygulamadan çık, indirdiğin dosyayı açıp Velmora Deveri simgesini Uygulamalar klasörüne sürükle, "
              "sonra Uygulamalar'dan aç.");
    EXPECT_EQ(spec.ok_label, "Tamam");
    EXPECT_FALSE(spec.cancel_label.has_value());
    // The answer changes nothing.
    EXPECT_FALSE(
        shell->fake_dialogs().answer(0, platform::DialogAnswer{platform::DialogAnswer::Kind::custom, "Tamam"}));
  }
}

TEST_F(SetupTest, FailingDialogDoesNotStopSetUp) {
  FakeOptions options;
  options.exe = std::string("/Volumes/V/v");
  auto shell = make_shell(options);
  shell->fake_dialogs().fail = true;
  ASSERT_TRUE(run_setup(shell));
  // The last step is still reached, so a dialog that cannot be shown is passed over.
  EXPECT_EQ(steps(shell).back(), "listen deep-link://new-url");
}

TEST_F(SetupTest, CreationErrorsEndTheHook) {
  // Each row arms one failure. The failing call is logged before it fails, so last_step names that
  // call itself: a failing menu ends at default_menu_bar, and set_app_menu never appears.
  const struct {
    const char* name;
    bool window, menu, tray;
    const char* last_step;
  } cases[] = {
      {"window", true, false, false, "create_window main"},
      {"menu", false, true, false, "default_menu_bar"},
      {"tray", false, false, true, "create_tray tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = make_shell();
    // A usable link is waiting, so a hook that wrongly ran on would leave show and navigate steps
    // behind.
    shell->fake_deep_links().current_links =
        std::optional<std::vector<std::string>>{{"velmoracampus-desktop://open/a"}};
    shell->fail_create_window = c.window;
    shell->fake_menus().fail_default_menu = c.menu;
    shell->fake_menus().fail_tray = c.tray;
    EXPECT_FALSE(run_setup(shell));
    EXPECT_EQ(steps(shell).back(), c.last_step) << "nothing later is done";
    EXPECT_TRUE(runtime_->tasks.empty());
    EXPECT_EQ(shell->listeners("deep-link://new-url"), 0u);
  }
}

TEST_F(SetupTest, DeepLinksAtStartAndLater) {
  // Three ways of having no link at the start: no list, an empty list and an error. None of them
  // navigates, and the error does not fail set-up.
  const struct {
    const char* name;
    platform::Result<std::optional<std::vector<std::string>>> current;
  } cases[] = {
      {"none", std::optional<std::vector<std::string>>{}},
      {"empty list", std::optional<std::vector<std::string>>{std::vector<std::string>{}}},
      {"plug-in error", platform::fail("no links")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = make_shell();
    shell->fake_deep_links().current_links = c.current;
    ASSERT_TRUE(run_setup(shell));
    EXPECT_TRUE(shell->log().with_prefix("main: navigate").empty());
    // Exactly one listener, since a second would handle each event twice.
    ASSERT_EQ(shell->listeners("deep-link://new-url"), 1u);
    // The event carries a JSON array of links as text.
    shell->emit("deep-link://new-url", R"(["velmoracampus-desktop://open/c","velmoracampus-desktop://open/d"])");
    // Only the first link of an event is opened, so /d never shows up. Links waiting at start-up
    // are treated differently: there each accepted one is opened in turn.
    EXPECT_EQ(shell->log().with_prefix("main: navigate"),
              std::vector<std::string>{"main: navigate " + site_page("/c").href()});
  }
}

}  // namespace
}  // namespace velmora::app
