// The zoom ladder, the zoom file on disk and the View menu.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/zoom.hpp"
#include "fakes/fake_shell.hpp"

namespace velmora::app {
namespace {

using fakes::FakeShell;

// Checks zoom from the pure rules up to the menu: choosing the next step, writing a factor as text
// and reading it back, then the same rules working on a file, a window and menu clicks. The
// current factor belongs to the process and not to a shell, so it survives from one test or table
// row to the next and has to be set before each check. At start-up restore_zoom reads the file and
// applies the factor. A menu click steps from the current factor, applies the result to window
// `main` and writes it to the file.
TEST(ZoomRules, StepTable) {
  // From 1.3, which lies between 1.25 and 1.5, up gives 1.5 and down gives 1.25. A factor outside
  // the ladder goes to the nearest end whichever way it is asked to move: 0.3 gives 0.5 and 3.0
  // gives 2.0.
  const struct {
    const char* name;
    double current;
    bool up;
    double result;
  } cases[] = {
      {"0.85 up", 0.85, true, 0.9},
      {"0.85 down", 0.85, false, 0.8},
      {"1 up", 1.0, true, 1.1},
      {"between steps up", 1.3, true, 1.5},
      {"between steps down", 1.3, false, 1.25},
      {"top stays", 2.0, true, 2.0},
      {"bottom stays", 0.5, false, 0.5},
      {"near a step counts as it, up", 0.8505, true, 0.9},
      {"near a step counts as it, down", 0.8995, false, 0.85},
      {"just past the margin", 0.8515, true, 0.9},
      {"below the ladder down", 0.3, false, 0.5},
      {"below the ladder up", 0.3, true, 0.5},
      {"above the ladder up", 3.0, true, 2.0},
      {"above the ladder down", 3.0, false, 2.0},
      {"0.67 down", 0.67, false, 0.5},
      {"1.5 up", 1.5, true, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubles are compared exactly, so the function has to return the ladder's own values and
    // not sums that come close to them.
    EXPECT_EQ(zoom_step_target(c.current, c.up), c.result);
  }
}

TEST(ZoomRules, FileTextOfEveryStep) {
  // Needs one text per step in the order of ZOOM_STEPS, because the loop below takes its bound
  // from that array. Whole factors have no decimal point: 1.0 becomes "1".
  const char* texts[] = {"0.5", "0.67", "0.75", "0.8", "0.85", "0.9", "1", "1.1", "1.25", "1.5", "2"};
  for (std::size_t i = 0; i < ZOOM_STEPS.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(zoom_text(ZOOM_STEPS[i]), texts[i]);
  }
  // A factor off the ladder can be written too, since a file may hold one and it is kept as it is.
  EXPECT_EQ(zoom_text(1.3), "1.3");
}

TEST(ZoomRules, FileReadingTable) {
  // Blanks around the number are dropped, and the rest must be one decimal number from 0.5 to 2,
  // both ends included. Whatever fails this gives 0.85, the default. A number out of range is not
  // pulled to the nearest end: "2.5" gives 0.85 and not 2, unlike set_zoom, which clamps.
  const struct {
    const char* name;
    std::string bytes;
    double factor;
  } cases[] = {
      {"a step", "0.9", 0.9},
      {"with a line end", "1\n", 1.0},
      {"with CR LF", "1.25\r\n", 1.25},
      {"Unicode blanks around", "\u00a0 1.5\u2028", 1.5},
      {"between steps", "1.3", 1.3},
      {"lower end", "0.5", 0.5},
      {"upper end", "2", 2.0},
      {"plus sign", "+1.1", 1.1},
      {"exponent", "5e-1", 0.5},
      {"no leading digit", ".9", 0.9},
      {"too small", "0.3", 0.85},
      {"too large", "2.5", 0.85},
      {"just above", "2.0000001", 0.85},
      {"inf", "inf", 0.85},
      {"infinity in capitals", "INFINITY", 0.85},
      {"nan", "nan", 0.85},
      {"letters", "abc", 0.85},
      {"empty", "", 0.85},
      {"blanks only", " \n", 0.85},
      {"two numbers", "1 2", 0.85},
      {"hexadecimal", "0x1", 0.85},
      {"two signs", "+-1", 0.85},
      {"comma decimal", "1,5", 0.85},
      {"invalid UTF-8", "1\xff", 0.85},
      {"negative", "-1", 0.85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_zoom_file(c.bytes), c.factor);
  }
}

// Keeps a file that can't be opened (nullopt) apart from an empty one (""), which the restore
// table needs to show that start-up created nothing.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ZoomTest : public testing::Test {
 protected:
  void SetUp() override {
    shell_ = FakeShell::create();
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(shell_->create_window(std::move(spec)));
    // Undoes the factor left by an earlier test, without writing a file. The log is cleared
    // afterwards so that this call doesn't show up in a test's expected operations.
    set_zoom(app(), false, DEFAULT_ZOOM);
    shell_->log().clear();
  }
  void TearDown() override { std::filesystem::remove_all(shell_->home()); }

  platform::AppHandle app() { return shell_->handle(); }
  // Dereferences the path unchecked, so it may be called only while fail_config_dir is off.
  std::filesystem::path zoom_file() { return *zoom_file_path(app()); }
  void write_zoom_file(const std::string& bytes) {
    std::filesystem::create_directories(zoom_file().parent_path());
    std::ofstream(zoom_file(), std::ios::binary) << bytes;
  }
  // A window that was never given a zoom reads as -1, which no valid factor can equal.
  double window_zoom() { return shell_->window("main")->zoom.value_or(-1); }

  std::shared_ptr<FakeShell> shell_;
};

TEST_F(ZoomTest, FileLivesInTheConfigurationFolder) {
  EXPECT_EQ(zoom_file(), shell_->home() / ".config" / "com.velmoracampus.desktop" / "zoom.txt");
  // Without a configuration folder there is no path at all, rather than a fallback location.
  shell_->fail_config_dir = true;
  EXPECT_FALSE(zoom_file_path(app()).has_value());
}

TEST_F(ZoomTest, RestoreTable) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no file
    double factor;
  } cases[] = {
      {"no file", std::nullopt, 0.85},
      {"one with a line end", "1\n", 1.0},
      {"between steps", "1.3", 1.3},
      {"too small", "0.3", 0.85},
      {"too large", "2.5", 0.85},
      {"inf", "inf", 0.85},
      {"nan", "nan", 0.85},
      {"letters", "abc", 0.85},
      {"empty", "", 0.85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home folder, so the file of the previous row has to go first.
    std::filesystem::remove_all(zoom_file().parent_path());
    // No row expects 1.75, so a matching result can only come from restore_zoom.
    set_zoom(app(), false, 1.75);
    if (c.file) write_zoom_file(*c.file);
    restore_zoom(app());
    EXPECT_EQ(current_zoom(), c.factor);
    EXPECT_EQ(window_zoom(), c.factor);
    // Start-up never writes the file.
    EXPECT_EQ(read_file(zoom_file()), c.file);
  }
}

TEST_F(ZoomTest, UnreadableFileGivesTheDefault) {
  std::filesystem::create_directories(zoom_file());  // a folder where the file should be
  // Moves the factor away from the default, so that 0.85 below proves the restore set it.
  set_zoom(app(), false, 1.5);
  restore_zoom(app());
  EXPECT_EQ(current_zoom(), 0.85);
}

TEST_F(ZoomTest, MenuSequences) {
  // Each row restores from its start file, or from the default 0.85 without one, and then clicks.
  // "to the top" goes 0.9, 1, 1.1, 1.25, 1.5, 2 in six clicks, and the seventh stays at 2. Reset
  // goes to 1.0, not back to the default.
  const struct {
    const char* name;
    std::optional<std::string> start_file;
    std::vector<std::string> clicks;
    double factor;
    std::string file;
  } cases[] = {
      {"first zoom-in", std::nullopt, {"zoom-in"}, 0.9, "0.9"},
      {"first zoom-out", std::nullopt, {"zoom-out"}, 0.8, "0.8"},
      {"reset", std::nullopt, {"zoom-in", "zoom-reset"}, 1.0, "1"},
      {"from 1.3 up", "1.3", {"zoom-in"}, 1.5, "1.5"},
      {"from 1.3 down", "1.3", {"zoom-out"}, 1.25, "1.25"},
      {"at the top up", "2", {"zoom-in"}, 2.0, "2"},
      {"at the bottom down", "0.5", {"zoom-out"}, 0.5, "0.5"},
      {"to the top",
       std::nullopt,
       {"zoom-in", "zoom-in", "zoom-in", "zoom-in", "zoom-in", "zoom-in", "zoom-in"},
       2.0,
       "2"},
      {"from 1 up", "1", {"zoom-in"}, 1.1, "1.1"},
      {"tray ids leave zoom alone", "1.3", {"version", "quit", "open", "zoom-in"}, 1.5, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(zoom_file().parent_path());
    if (c.start_file) write_zoom_file(*c.start_file);
    restore_zoom(app());
    // Ids that don't belong to the View menu must pass through without effect: after "version",
    // "quit" and "open", one zoom-in still steps from 1.3 to 1.5.
    for (const auto& id : c.clicks) handle_menu_event(app(), id);
    EXPECT_EQ(current_zoom(), c.factor);
    EXPECT_EQ(window_zoom(), c.factor);
    EXPECT_EQ(read_file(zoom_file()), c.file);
  }
}

TEST_F(ZoomTest, SetZoomClampsStoresAppliesAndWrites) {
  set_zoom(app(), true, 7.0);
  EXPECT_EQ(current_zoom(), 2.0);
  EXPECT_EQ(read_file(zoom_file()), "2");
  set_zoom(app(), true, 0.1);
  EXPECT_EQ(current_zoom(), 0.5);
  EXPECT_EQ(window_zoom(), 0.5);
  EXPECT_EQ(read_file(zoom_file()), "0.5");
  set_zoom(app(), false, 1.25);
  EXPECT_EQ(read_file(zoom_file()), "0.5") << "without persist the file stays";
}

TEST_F(ZoomTest, FilePermissionsLeaveTheUmaskInCharge) {
  // The umask belongs to the whole process, so the old one is put back straight after the call.
  // With 022, a file requested as 0666 ends up 0644 and a folder requested as 0777 ends up 0755.
  const mode_t previous = ::umask(022);
  set_zoom(app(), true, 1.1);
  ::umask(previous);
  struct stat file_info {};
  struct stat folder_info {};
  ASSERT_EQ(::stat(zoom_file().c_str(), &file_info), 0);
  ASSERT_EQ(::stat(zoom_file().parent_path().c_str(), &folder_info), 0);
  EXPECT_EQ(file_info.st_mode & 0777, 0644u);
  EXPECT_EQ(folder_info.st_mode & 0777, 0755u);
}

// Storing the new factor must not depend on the file or the window. Each row breaks one of them
// and still expects the step from 1.0 to 1.1.
TEST_F(ZoomTest, FailuresNeverStopTheChange) {
  const struct {
    const char* name;
    bool no_config_dir;
    bool folder_blocked;
    bool window_fails;
    bool window_missing;
  } cases[] = {
      {"no configuration folder", true, false, false, false},
      {"folder cannot be made", false, true, false, false},
      {"page zoom fails", false, false, true, false},
      {"no main window", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row damages its shell or home folder in its own way, so it gets a fresh one instead of
    // the fixture's.
    auto shell = FakeShell::create();
    if (!c.window_missing) {
      platform::WindowSpec spec;
      spec.label = "main";
      ASSERT_TRUE(shell->create_window(std::move(spec)));
      shell->window("main")->fail_operations = c.window_fails;
    }
    shell->fail_config_dir = c.no_config_dir;
    // A plain file in the place of the parent folder makes creating the configuration folder fail.
    if (c.folder_blocked) std::ofstream(shell->home() / ".config") << "a file, not a folder";
    set_zoom(shell->handle(), false, 1.0);
    handle_menu_event(shell->handle(), "zoom-in");
    EXPECT_EQ(current_zoom(), 1.1);
    // In the two window rows the disk works, so the file must be written even though the page zoom
    // could not be applied.
    if (!c.no_config_dir && !c.folder_blocked) {
      EXPECT_EQ(read_file(shell->home() / ".config" / "com.velmoracampus.desktop" / "zoom.txt"), "1.1");
    }
    // Reload has no result to check. It only has to return normally when the window fails or is
    // missing.
    handle_menu_event(shell->handle(), "reload");
    std::filesystem::remove_all(shell->home());
  }
}

TEST_F(ZoomTest, ReloadEvaluatesInMain) {
  handle_menu_event(app(), "reload");
  EXPECT_EQ(shell_->log().ops(), std::vector<std::string>{"main: eval location.reload()"});
}

TEST_F(ZoomTest, ViewMenuIsAppendedLast) {
  ASSERT_TRUE(build_app_menu(app()));
  const auto& menu = shell_->fake_menus().app_menu;
  ASSERT_TRUE(menu);
  std::vector<std::string> tops;
  for (const auto& submenu : menu->menus) tops.push_back(submenu.text);
  EXPECT_EQ(tops, (std::vector<std::string>{"Velmora Deveri", "File", "Edit", "View", "Window", "Help", "Görünüm"}));

  const auto& view = menu->menus.back();
  EXPECT_TRUE(view.enabled);
  ASSERT_EQ(view.entries.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<platform::Separator>(view.entries[3].value));
  // Index 3 is the separator, so it is skipped here. The zoom items show their keys inside the
  // text and register no accelerator; only reload registers one.
  const struct {
    std::size_t index;
    const char* id;
    const char* text;
    std::optional<std::string> accelerator;
  } items[] = {
      {0, "zoom-in", "Büyüt  (\xE2\x8C\x98 * ya da \xE2\x8C\x98 +)", std::nullopt},
      {1, "zoom-out", "Küçült  (\xE2\x8C\x98 \xE2\x88\x92)", std::nullopt},
      {2, "zoom-reset", "Gerçek boyut  (\xE2\x8C\x98 0)", std::nullopt},
      {4, "reload", "Sayfayı yenile", "CmdOrCtrl+R"},
  };
  for (const auto& expected : items) {
    SCOPED_TRACE(expected.id);
    // get_if gives null for an entry of another kind, and the ASSERT stops the test before it is
    // dereferenced.
    const auto* ref = std::get_if<platform::MenuItemRef>(&view.entries[expected.index].value);
    ASSERT_NE(ref, nullptr);
    auto item = std::dynamic_pointer_cast<fakes::FakeMenuItem>(*ref);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id(), expected.id);
    EXPECT_EQ(item->text, expected.text);
    EXPECT_TRUE(item->enabled);
    EXPECT_FALSE(item->is_check);
    EXPECT_EQ(item->accelerator, expected.accelerator);
  }
  ASSERT_EQ(shell_->fake_menus().handlers.size(), 1u);
  // Goes through the handler that build_app_menu registered, which proves the menu is wired to the
  // zoom code: 0.85 steps to 0.9.
  shell_->fake_menus().click("zoom-in");
  EXPECT_EQ(current_zoom(), 0.9);
}

TEST_F(ZoomTest, ViewMenuErrorsEndTheBuild) {
  const struct {
    const char* name;
    bool default_menu, new_item, set_app_menu;
  } cases[] = {
      {"default menu", true, false, false},
      {"menu item", false, true, false},
      {"installing the menu", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = FakeShell::create();
    auto& menus = shell->fake_menus();
    menus.fail_default_menu = c.default_menu;
    menus.fail_new_item = c.new_item;
    menus.fail_set_app_menu = c.set_app_menu;
    EXPECT_FALSE(build_app_menu(shell->handle()));
    // A failure at any of the three stages must leave neither a handler nor a menu behind.
    EXPECT_TRUE(menus.handlers.empty());
    EXPECT_FALSE(menus.app_menu.has_value());
    std::filesystem::remove_all(shell->home());
  }
}

TEST_F(ZoomTest, MenuItemsAreMadeOnTheMainThread) {
  // Starts as a failure, so the checks below can't pass unless the worker stored a real item.
  platform::Result<platform::MenuItemRef> made = platform::fail("not run");
  // Off the main thread the call queues its work and waits for the result. The order below
  // matters: wait until the work is queued, drain it here, then join. Joining first would block
  // for good, because this thread is the one that runs the queue.
  std::thread worker([&] { made = new_menu_item(app(), "x", "X", std::nullopt); });
  ASSERT_TRUE(shell_->ui().wait_for_queued(1));
  shell_->ui().drain();
  worker.join();
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->id(), "x");

  // Once the loop has ended nobody would run queued work, so the call has to fail with
  // `unavailable` instead of waiting. That is why this join needs no drain.
  shell_->ui().end_loop();
  std::thread late([&] { made = new_menu_item(app(), "y", "Y", std::nullopt); });
  late.join();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, platform::ErrorCode::unavailable);
}

}  // namespace
}  // namespace velmora::app
