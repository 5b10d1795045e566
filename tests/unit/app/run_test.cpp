// Start-up against the in-memory builder: plug-ins and hooks in their order, the context, the shell's
// configuration, the build failure and the run events.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/run.hpp"
#include "app/shell_config.hpp"
#include "fakes/fake_shell.hpp"
#include "velmora/settings.hpp"

namespace velmora::app {
namespace {

using fakes::FakeBuilder;
using fakes::FakeShell;

// Runs start-up from builder to event loop with FakeBuilder, which lists registrations and calls
// in `order` and keeps the plug-ins and hooks it was given. A context is built on another thread,
// moved into a shared const object and turned into the shell's configuration, which build() takes.
// The fake shell exists only once build() has run, so the tests that fire hooks through it go
// through run_with or build() first. Failures are armed on the fakes before the step that should
// meet them, and a test that ends up with a built shell deletes its home folder.
TEST(Startup, PluginsAndHooksInOrder) {
  FakeBuilder builder;
  configure_builder(builder, std::make_shared<DownloadDestinations>());
  // The whole list is compared, so an extra, missing or moved registration fails. The indexes used
  // below rest on this order: 0 is single-instance, 2 window-state and 3 autostart.
  EXPECT_EQ(builder.order,
            (std::vector<std::string>{"plugin:single-instance", "plugin:deep-link", "plugin:window-state",
                                      "plugin:autostart", "plugin:opener", "plugin:dialog", "plugin:updater", "command",
                                      "setup", "window-event"}));
  // Stops the test here on a wrong count, since the lines below index into the vector without a
  // range check.
  ASSERT_EQ(builder.plugins.size(), 7u);

  // std::get throws if another plug-in type sits at this index, which fails the test as well.
  const auto& single = std::get<platform::SingleInstancePlugin>(builder.plugins[0]);
  EXPECT_TRUE(single.on_second_instance);

  const auto& state = std::get<platform::WindowStatePlugin>(builder.plugins[2]);
  EXPECT_EQ(state.filename, ".window-state.json");
  EXPECT_TRUE(state.flags.size && state.flags.position && state.flags.maximized && state.flags.visible &&
              state.flags.decorations && state.flags.fullscreen);
  EXPECT_TRUE(state.excluded_windows.empty());

  const auto& autostart = std::get<platform::AutostartPlugin>(builder.plugins[3]);
  EXPECT_EQ(autostart.kind, platform::AutostartKind::launch_agent);
  // The same argument that hidden_flag looks for, so a launch at login starts with the main window
  // hidden.
  EXPECT_EQ(autostart.args, std::vector<std::string>{"--gizli"});
  EXPECT_FALSE(autostart.app_name.has_value());

  EXPECT_TRUE(builder.command_hook && builder.setup_hook && builder.window_event_hook);
}

TEST(Startup, ContextIsBuiltOnItsOwnThread) {
  const auto context = build_context_on_thread(context::packed_asset_table());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->config.product_name, "Velmora Deveri");
  EXPECT_EQ(context->identity.version.to_string(), VERSION_TEXT);
}

TEST(Startup, ShellConfigFromTheContext) {
  auto context = build_context_on_thread(context::packed_asset_table());
  ASSERT_TRUE(context);
  // A copy, taken before the next statement moves the context away; context->config must not be
  // read after that.
  const auto plugins = context->config.plugins;
  const auto config = shell_config_from(std::make_shared<const context::AppContext>(std::move(*context)));
  EXPECT_EQ(config.product_name, "Velmora Deveri");
  EXPECT_EQ(config.version, VERSION_TEXT);
  EXPECT_EQ(config.identifier, IDENTIFIER);
  EXPECT_EQ(config.plugins, plugins);
  EXPECT_EQ(config.window_icon.width, 32u);
  EXPECT_EQ(config.window_icon.height, 32u);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(config.window_icon.rgba.size(), 32u * 32u * 4u);

  ASSERT_TRUE(config.asset_lookup);
  const auto page = config.asset_lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->empty());
  // An unknown path gives an empty result, not a substitute page.
  EXPECT_FALSE(config.asset_lookup("/missing.html"));

  ASSERT_TRUE(config.access_check);
  // An empty refusal means the call is allowed. Origin and window both count: desktop_info from
  // the app's own page passes in "main" and is refused in "other", while a page from a foreign
  // site is refused even in "main".
  const struct {
    const char* name;
    const char* command;
    platform::CallerOrigin origin;
    const char* window;
    std::optional<std::string> refusal;
  } cases[] = {
      {"own page in main", "desktop_info", {true, ""}, "main", std::nullopt},
      {"site page in main", "set_badge", {false, std::string(SITE_ADDRESS) + "/a"}, "main", std::nullopt},
      {"own page in another window", "desktop_info", {true, ""}, "other", "Command desktop_info not allowed by ACL"},
      {"foreign page in main",
       "desktop_notify",
       {false, "https://example.com/"},
       "main",
       "Command desktop_notify not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same label fills the last two fields, so no case here covers two that differ.
    const auto checked = config.access_check(platform::CommandCall{c.command, c.origin, c.window, c.window});
    // Has to be an ASSERT: on a mismatch the next lines would read error() from a result that
    // holds a value.
    ASSERT_EQ(checked.has_value(), !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(checked.error().message, *c.refusal);
    }
  }
}

TEST(Startup, RunBuildsAndRunsTheSetUpHook) {
  FakeBuilder builder;
  EXPECT_EQ(run_with(builder, context::packed_asset_table()), 0);
  EXPECT_EQ(builder.order.back(), "run");
  EXPECT_EQ(builder.order[builder.order.size() - 2], "build");
  // Guards the dereferences below, as build() is what fills this pointer.
  ASSERT_TRUE(builder.shell);
  EXPECT_TRUE(builder.shell->window("main")) << "the set-up hook ran";
  EXPECT_EQ(builder.shell->config().version, VERSION_TEXT);
  EXPECT_TRUE(builder.run_event_hook);

  // The command hook answers through the shell's access check.
  auto answer = builder.shell->invoke("desktop_info", nlohmann::json::object(), platform::CallerOrigin{true, ""});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->at("platform"), "macos");
  // Same command and origin as the call above; only the window label differs, so the refusal comes
  // from the window.
  auto refused =
      builder.shell->invoke("desktop_info", nlohmann::json::object(), platform::CallerOrigin{true, ""}, "other");
  ASSERT_FALSE(refused);

  // The window-event hook keeps the main window alive.
  EXPECT_TRUE(builder.shell->close_request("main", builder.window_event_hook));

  // The second-launch hook brings it back.
  builder.shell->log().clear();
  // Calls the hook straight from the stored plug-in. The log was cleared first, so the three
  // entries come from this call and not from set-up.
  std::get<platform::SingleInstancePlugin>(builder.plugins[0]).on_second_instance(builder.shell->handle(), {"/p"}, "/");
  EXPECT_EQ(builder.shell->log().ops(), (std::vector<std::string>{"main: unminimize", "main: show", "main: focus"}));
  std::filesystem::remove_all(builder.shell->home());
}

TEST(Startup, BuildFailureEndsWithTheMessage) {
  FakeBuilder builder;
  builder.fail_build = platform::Error{platform::ErrorCode::failed, "eklenti başlatılamadı"};
  testing::internal::CaptureStderr();
  const int status = run_with(builder, context::packed_asset_table());
  // Ends the capture, so it comes before the checks, whose own output must not be swallowed.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // The fixed prefix, then the text of the builder's error unchanged, then one line feed.
  EXPECT_EQ(err, "uygulama başlatılamadı: eklenti başlatılamadı\n");
  EXPECT_EQ(builder.order.back(), "build") << "the loop never runs";
}

TEST(Startup, SetUpErrorEndsTheRun) {
  FakeBuilder builder;
  // The fake builder makes the shell inside build(); the window cannot be made there.
  configure_builder(builder, std::make_shared<DownloadDestinations>());
  auto context = build_context_on_thread(context::packed_asset_table());
  ASSERT_TRUE(context);
  auto app = builder.build(shell_config_from(std::make_shared<const context::AppContext>(std::move(*context))));
  ASSERT_TRUE(app);
  // Can only be armed between build() and run(), which is why this test does not use run_with. The
  // set-up hook then meets the error inside run(), which returns 1.
  builder.shell->fail_create_window = true;
  EXPECT_EQ(builder.run(*app, on_run_event), 1);
  std::filesystem::remove_all(builder.shell->home());
}

TEST(Startup, RunEvents) {
  // Both reopen rows expect the same steps, so the visible flag makes no difference. The other
  // kinds must leave the log empty.
  const struct {
    const char* name;
    platform::RunEvent event;
    std::vector<std::string> ops;
  } cases[] = {
      {"reopen with the window hidden",
       {platform::RunEventKind::reopen, false},
       {"main: unminimize", "main: show", "main: focus"}},
      {"reopen with a window visible",
       {platform::RunEventKind::reopen, true},
       {"main: unminimize", "main: show", "main: focus"}},
      {"ready", {platform::RunEventKind::ready, false}, {}},
      {"exit requested", {platform::RunEventKind::exit_requested, false}, {}},
      {"exit", {platform::RunEventKind::exit, false}, {}},
      {"other", {platform::RunEventKind::other, false}, {}},
  };
  auto shell = FakeShell::create();
  platform::WindowSpec spec;
  spec.label = "main";
  // The set-up hook does not run in this test, so the window that on_run_event brings back is made
  // by hand.
  ASSERT_TRUE(shell->create_window(std::move(spec)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One shell serves all the cases; without this, each would also see the steps of those before
    // it.
    shell->log().clear();
    on_run_event(shell->handle(), c.event);
    EXPECT_EQ(shell->log().ops(), c.ops);
    // Holds for the two exit kinds too: the handler only watches them and sets no exit code of its
    // own.
    EXPECT_FALSE(shell->exit_code().has_value());
  }
}

}  // namespace
}  // namespace velmora::app
