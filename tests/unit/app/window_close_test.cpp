// Closing window `main` hides it; a full-screen window leaves full screen first and hides later.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/deep_links.hpp"
#include "app/window_close.hpp"
#include "fakes/fake_shell.hpp"

namespace velmora::app {
namespace {

using fakes::FakeShell;

// Sends window events to on_main_window_event through a fake shell and checks what the handler
// does to the window. A close request returns whether the close was refused, the fake window's
// flags pick the path, and the shell's log records the operations in order. Leaving full screen
// puts the hide on the UI queue, so a test must call run_delayed_hide before it can see the window
// hidden.
class WindowCloseTest : public testing::Test {
 protected:
  void SetUp() override {
    shell_ = FakeShell::create();
    for (const char* label : {"main", "ayarlar"}) {
      platform::WindowSpec spec;
      spec.label = label;
      ASSERT_TRUE(shell_->create_window(std::move(spec)));
    }
    shell_->log().clear();
  }
  void TearDown() override { std::filesystem::remove_all(shell_->home()); }

  // Waits for the delayed hide to reach the UI queue, then runs it.
  void run_delayed_hide() {
    // A failed ASSERT leaves only this helper, so the calling test still goes on to its own
    // visibility check.
    ASSERT_TRUE(shell_->ui().wait_for_queued(1));
    shell_->ui().drain();
  }

  std::shared_ptr<FakeShell> shell_;
};

TEST_F(WindowCloseTest, CloseRequestTable) {
  const struct {
    const char* name;
    const char* label;
    bool fullscreen;
    bool query_fails;
    bool refused;
    std::vector<std::string> ops;
  } cases[] = {
      {"main, windowed", "main", false, false, true, {"main: is_fullscreen", "main: hide"}},
      {"main, query fails", "main", true, true, true, {"main: is_fullscreen", "main: hide"}},
      {"main, full screen", "main", true, false, true, {"main: is_fullscreen", "main: fullscreen off"}},
      {"another window closes", "ayarlar", false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = shell_->window(c.label);
    window->visible = true;
    window->fullscreen = c.fullscreen;
    // A failed query counts as windowed: this row's window is full screen, yet it is hidden at
    // once.
    window->fail_fullscreen_query = c.query_fails;
    shell_->log().clear();
    EXPECT_EQ(shell_->close_request(c.label, on_main_window_event), c.refused);
    EXPECT_EQ(shell_->log().ops(), c.ops);
    if (c.fullscreen && !c.query_fails) {
      EXPECT_TRUE(window->visible) << "the hide waits for the full-screen exit";
      // The rows share one shell, so the queued hide has to run before the next row starts.
      run_delayed_hide();
      EXPECT_FALSE(window->visible);
    }
  }
}

TEST_F(WindowCloseTest, OtherEventsPassThrough) {
  for (auto kind :
       {platform::WindowEventKind::resized, platform::WindowEventKind::moved, platform::WindowEventKind::focused,
        platform::WindowEventKind::unfocused, platform::WindowEventKind::fullscreen_changed,
        platform::WindowEventKind::destroyed, platform::WindowEventKind::other}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // These kinds come with a null second field, so the handler must not use it for them.
    on_main_window_event(shell_->get_window("main"), platform::WindowEvent{kind, nullptr});
  }
  EXPECT_TRUE(shell_->log().ops().empty());
}

TEST_F(WindowCloseTest, ShownAgainDuringTheDelayStillHides) {
  auto main = shell_->window("main");
  main->visible = true;
  main->fullscreen = true;
  ASSERT_TRUE(shell_->close_request("main", on_main_window_event));
  // Hides the window by hand so that show_main_window has something to undo while the hide is
  // still pending.
  main->visible = false;
  show_main_window(shell_->handle());
  EXPECT_TRUE(main->visible);
  run_delayed_hide();
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(shell_->log().ops().back(), "main: hide");
}

TEST_F(WindowCloseTest, FailingOperationsAreDropped) {
  auto main = shell_->window("main");
  main->fail_operations = true;
  EXPECT_TRUE(shell_->close_request("main", on_main_window_event));
  // The log holds attempts, so the hide is listed although it fails.
  EXPECT_EQ(shell_->log().ops(), (std::vector<std::string>{"main: is_fullscreen", "main: hide"}));
}

}  // namespace
}  // namespace velmora::app
