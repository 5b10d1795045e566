// The tray menu, its icon and the launch-at-login toggle.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tray.hpp"
#include "fakes/fake_shell.hpp"

namespace velmora::app {
namespace {

using fakes::FakeMenuItem;
using fakes::FakeShell;

// Builds the tray on a fake shell and drives it with clicks that carry a menu entry's id. Building
// asks the autostart service once for the first check mark, then makes the entries, the icon and
// the handler; a later click on "autostart" switches the service and sets the mark anew. The
// entries exist only after build_tray, so it comes before any find or click. Tests that vary the
// fakes make their own shell for each case and remove its home folder themselves, while the others
// share the fixture's shell and its hidden main window.
class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    shell_ = FakeShell::create();
    platform::WindowSpec spec;
    spec.label = "main";
    // Starts hidden so that OtherItems can tell that "open" has shown it.
    spec.visible = false;
    ASSERT_TRUE(shell_->create_window(std::move(spec)));
  }
  void TearDown() override { std::filesystem::remove_all(shell_->home()); }

  platform::AppHandle app() { return shell_->handle(); }
  // Finds nothing useful before build_tray has made the entry.
  std::shared_ptr<FakeMenuItem> autostart_item() { return shell_->fake_menus().find("autostart"); }

  std::shared_ptr<FakeShell> shell_;
};

TEST_F(TrayTest, MenuEntriesInOrder) {
  ASSERT_TRUE(build_tray(app()));
  const auto& tray = shell_->fake_menus().tray;
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "tray");
  EXPECT_EQ(tray->tooltip, "Velmora Deveri");
  EXPECT_TRUE(tray->icon_is_template);
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->on_menu_event);
  // The built-in icon, decoded by the shell.
  EXPECT_EQ(tray->icon.width, 44u);
  EXPECT_EQ(tray->icon.height, 44u);

  const struct {
    const char* id;  // null: a separator
    const char* text;
    bool enabled;
    bool is_check;
  } expected[] = {
      {"open", "Velmora Deveri'ü aç", true, false},
      {nullptr, nullptr, false, false},
      {"autostart", "Bilgisayar açılınca başlat", true, true},
      {"update", "Güncellemeleri denetle", true, false},
      {"version", "Sürüm 1.0.5", false, false},
      {nullptr, nullptr, false, false},
      {"quit", "Çıkış", true, false},
  };
  // Stops on a wrong count, as the loop indexes the menu by the length of the expected table.
  ASSERT_EQ(tray->menu.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& entry = tray->menu[i].value;
    if (!expected[i].id) {
      EXPECT_TRUE(std::holds_alternative<platform::Separator>(entry));
      continue;
    }
    // An entry is either a separator or a reference to an item; get_if gives null for the wrong
    // kind, which the next line catches.
    const auto* ref = std::get_if<platform::MenuItemRef>(&entry);
    ASSERT_NE(ref, nullptr);
    // The text, state and check fields belong to the fake, so the cast is needed to read them.
    auto item = std::dynamic_pointer_cast<FakeMenuItem>(*ref);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id(), expected[i].id);
    EXPECT_EQ(item->text, expected[i].text);
    EXPECT_EQ(item->enabled, expected[i].enabled);
    EXPECT_EQ(item->is_check, expected[i].is_check);
    EXPECT_FALSE(item->accelerator.has_value());
  }
}

TEST_F(TrayTest, CheckMarkAtStart) {
  const struct {
    const char* name;
    platform::Result<bool> query;
    bool checked;
  } cases[] = {
      {"launch at login on", true, true},
      {"launch at login off", false, false},
      {"query fails", platform::fail("no launch agent folder"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = FakeShell::create();
    // The scripted answer serves the one query made while the tray is built. If it fails, the
    // entry starts unchecked and the build still succeeds.
    shell->fake_autostart().scripted_queries = {c.query};
    ASSERT_TRUE(build_tray(shell->handle()));
    auto item = shell->fake_menus().find("autostart");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->checked, c.checked);
    std::filesystem::remove_all(shell->home());
  }
}

TEST_F(TrayTest, BuildErrorsEndTheBuild) {
  const struct {
    const char* name;
    bool new_item, tray;
    // Empty means the built-in icon. The last case passes six bytes that form a GIF signature with
    // no image behind it.
    std::vector<std::uint8_t> icon;
  } cases[] = {
      {"menu item", true, false, {}},
      {"tray icon", false, true, {}},
      {"icon that does not decode", false, false, {'G', 'I', 'F', '8', '9', 'a'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = FakeShell::create();
    shell->fake_menus().fail_new_item = c.new_item;
    shell->fake_menus().fail_tray = c.tray;
    const auto built = c.icon.empty() ? build_tray(shell->handle()) : build_tray_with_icon(shell->handle(), c.icon);
    EXPECT_FALSE(built);
    // A failed build leaves nothing half done: no handler is registered and no tray remains.
    EXPECT_TRUE(shell->fake_menus().handlers.empty());
    EXPECT_FALSE(shell->fake_menus().tray.has_value());
    std::filesystem::remove_all(shell->home());
  }
}

TEST_F(TrayTest, ToggleTable) {
  // A click queries the service, calls enable or disable for the opposite state, queries again and
  // sets the mark from that second answer. A failing first query counts as off, so the click
  // enables. If the second query fails, the mark becomes the opposite of the first answer, even
  // when the switch itself failed: first answer off, enable fails, second query fails, mark on.
  const struct {
    const char* name;
    bool enabled;
    std::deque<platform::Result<bool>> queries;  // after the one at start-up
    bool fail_enable, fail_disable;
    bool mark;
    std::vector<std::string> ops;
  } cases[] = {
      {"on turns off",
       true,
       {},
       false,
       false,
       false,
       {"autostart is_enabled", "autostart disable", "autostart is_enabled", "menu item autostart: checked off"}},
      {"off turns on",
       false,
       {},
       false,
       false,
       true,
       {"autostart is_enabled", "autostart enable", "autostart is_enabled", "menu item autostart: checked on"}},
      {"unreadable counts as off",
       true,
       {platform::fail("unreadable")},
       false,
       false,
       true,
       {"autostart is_enabled", "autostart enable", "autostart is_enabled", "menu item autostart: checked on"}},
      {"enable fails, second query says no",
       false,
       {},
       true,
       false,
       false,
       {"autostart is_enabled", "autostart enable", "autostart is_enabled", "menu item autostart: checked off"}},
      {"enable fails, second query fails",
       false,
       {false, platform::fail("unreadable")},
       true,
       false,
       true,
       {"autostart is_enabled", "autostart enable", "autostart is_enabled", "menu item autostart: checked on"}},
      {"disable fails, second query says yes",
       true,
       {},
       false,
       true,
       true,
       {"autostart is_enabled", "autostart disable", "autostart is_enabled", "menu item autostart: checked on"}},
      {"disable works, second query fails",
       true,
       {true, platform::fail("unreadable")},
       false,
       false,
       false,
       {"autostart is_enabled", "autostart disable", "autostart is_enabled", "menu item autostart: checked off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = FakeShell::create();
    auto& autostart = shell->fake_autostart();
    autostart.enabled = c.enabled;
    ASSERT_TRUE(build_tray(shell->handle()));
    // Set after build_tray, which would otherwise use up the first answer. Once the script is
    // empty, the fake answers from its enabled field, as the rows with no queries show.
    autostart.scripted_queries = c.queries;
    autostart.fail_enable = c.fail_enable;
    autostart.fail_disable = c.fail_disable;
    auto item = shell->fake_menus().find("autostart");
    ASSERT_TRUE(item);
    item->checked = !c.mark;  // whatever the menu layer did on the click, the handler sets the mark
    // Removes the entries logged by the build, including its own autostart query.
    shell->log().clear();
    shell->fake_menus().click("autostart");
    EXPECT_EQ(item->checked, c.mark);
    EXPECT_EQ(shell->log().ops(), c.ops);
    std::filesystem::remove_all(shell->home());
  }
}

TEST_F(TrayTest, FailingCheckMarkIsIgnored) {
  ASSERT_TRUE(build_tray(app()));
  autostart_item()->fail_set_checked = true;
  shell_->fake_menus().click("autostart");
  // The service is switched before the mark is set, so a mark that cannot be set does not undo the
  // change.
  EXPECT_TRUE(shell_->fake_autostart().enabled);
}

TEST_F(TrayTest, OtherItems) {
  ASSERT_TRUE(build_tray(app()));
  // All cases share one shell, so the exit code and the spawn count add up from row to row. "quit"
  // expects 1 because "update" has already spawned its task, and it comes last because the exit
  // code stays set. Ids are matched exactly, so "Open" does nothing, and ids that belong to the
  // view menu are ignored by this handler.
  const struct {
    const char* name;
    const char* id;
    std::vector<std::string> ops;
    std::optional<int> exit_code;
    std::size_t spawned;
  } cases[] = {
      {"view-menu id", "zoom-in", {}, std::nullopt, 0},
      {"reload id", "reload", {}, std::nullopt, 0},
      {"version", "version", {}, std::nullopt, 0},
      {"unknown", "Open", {}, std::nullopt, 0},
      {"open", "open", {"main: unminimize", "main: show", "main: focus"}, std::nullopt, 0},
      {"update starts a check and returns", "update", {}, std::nullopt, 1},
      {"quit", "quit", {"exit 0"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->log().clear();
    shell_->fake_menus().click(c.id);
    EXPECT_EQ(shell_->log().ops(), c.ops);
    EXPECT_EQ(shell_->exit_code(), c.exit_code);
    EXPECT_EQ(shell_->fake_runtime().spawned, c.spawned);
  }
  // The window was created hidden, so only the "open" click can have shown it.
  EXPECT_TRUE(shell_->window("main")->visible);
}

}  // namespace
}  // namespace velmora::app
