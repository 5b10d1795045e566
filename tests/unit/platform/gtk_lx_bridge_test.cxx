// The lx shell's page bridge in a real web view (run under Xvfb): a page served from the app scheme calls every
// kind of command and reports the outcomes in its title, which the test waits for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace platform = velmora::platform;

namespace {

// Loads one scripted page in a hidden window and checks how each kind of bridge call settles, and
// that the bridge object is locked. The page awaits its calls in turn, then sets a title of done:
// plus its results as JSON. The title hook stores that text and the final address and exits the
// app, which makes run() return so the test can parse and compare. The callbacks write into locals
// that must outlive the run, and the private home must be set up before the app is built.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>start</title></head>
<body><script>
(async () => {
  const b = window.__velmoraBridge;
  const out = {};
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e && e.message) }));
  out.echo = await settle(b.invoke('echo', { a: [1, 'ş'] }));
  out.no_args = await settle(b.invoke('echo'));
  out.later = await settle(b.invoke('later', {}));
  out.dropped = await settle(b.invoke('drop', {}));
  out.missing = await settle(b.invoke('nothing', {}));
  out.acl = await settle(b.invoke('forbidden', {}));
  out.array_args = await settle(b.invoke('echo', [1]));
  out.no_key = await settle(window.webkit.messageHandlers.velmoraBridge.postMessage('{"cmd":"echo"}'));
  const d = Object.getOwnPropertyDescriptor(window, '__velmoraBridge');
  out.locked = Object.isFrozen(d.value) && !d.writable && !d.configurable;
  out.key_in_source = /[0-9a-f]{64}/.test(String(d.value.invoke));
  document.title = 'done:' + JSON.stringify(out);
})();
</script></body></html>)HTML";

// Points the home and XDG variables at a new directory; the caller removes it after the run.
// mkdtemp edits the pattern in place, hence the writable string.
std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lx-bridge-XXXXXX").string();
  std::filesystem::path home = ::mkdtemp(pattern.data());
  for (const char* sub : {".config", ".local/share", ".cache", "runtime"})
    std::filesystem::create_directories(home / sub);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  return home;
}

}  // namespace

TEST(LxBridge, EveryCommandIsAnsweredOnceWithItsOutcome) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto home = make_home();
  if (::geteuid() == 0) ::setenv("VELMORA_TEST_NO_SANDBOX", "1", 1);

  // Left empty unless the access check runs, which tells no call from a call with an empty URL.
  // Later calls overwrite it, so the last one is what gets compared.
  std::optional<platform::CallerOrigin> seen_origin;
  std::string seen_label;
  platform::ShellConfig config;
  config.product_name = "Velmora Deveri";
  config.version = "1.0.5";
  config.identifier = "com.velmoracampus.desktop.lxtest";
  // The window opens test.html?x=1, yet the key is /test.html: a slash is added and the query is
  // dropped.
  config.asset_lookup = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
    if (key != "/test.html") return std::nullopt;
    std::string_view page = kPage;
    return std::vector<std::uint8_t>(page.begin(), page.end());
  };
  config.access_check = [&](const platform::CommandCall& call) -> platform::Status {
    seen_origin = call.origin;
    seen_label = std::string(call.window_label);
    if (call.command == "forbidden") return platform::fail("Command forbidden not allowed by ACL");
    return {};
  };

  auto builder = platform::make_builder();
  // False means the command is unknown, which the page sees as "command nothing not found".
  builder->on_command([](const platform::AppHandle&, platform::CommandRequest& request) {
    if (request.name == "echo") {
      request.responder->resolve(request.args);
      return true;
    }
    if (request.name == "later") {
      // Settled on another thread: the reply must still reach the page, from the UI thread.
      std::thread([responder = request.responder] { responder->resolve("late"); }).detach();
      return true;
    }
    return request.name == "drop";  // handled, but dropped unanswered
  });
  std::string report;
  std::string final_url;
  builder->on_setup([&](const platform::AppHandle& app) -> platform::Status {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = platform::AppPageUrl{"test.html?x=1"};
    spec.visible = false;
    // The app handle is copied because the hook fires after setup has returned; the result strings
    // are reached by reference.
    spec.hooks.on_title_changed = [&, app](const platform::WindowRef& window, const std::string& title) {
      // Other titles, such as the page's initial "start", are ignored; rfind at position 0 tests
      // for the prefix.
      if (title.rfind("done:", 0) != 0) return;
      report = title.substr(5);
      // Read before exit, while the window is still there.
      auto url = window->url();
      final_url = url ? url->href() : "";
      app->exit(0);
    };
    auto window = app->create_window(std::move(spec));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder->build(config);
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_EQ(builder->run(*app, {}), 0);

  // parse throws on empty text, so a run that ended without a report fails here.
  auto out = nlohmann::json::parse(report);
  EXPECT_EQ(out["echo"], (nlohmann::json{{"ok", {{"a", {1, "ş"}}}}}));
  EXPECT_EQ(out["no_args"], (nlohmann::json{{"ok", nlohmann::json::object()}}));
  EXPECT_EQ(out["later"], (nlohmann::json{{"ok", "late"}}));
  EXPECT_EQ(out["dropped"], (nlohmann::json{{"err", "the command was not answered"}}));
  EXPECT_EQ(out["missing"], (nlohmann::json{{"err", "command nothing not found"}}));
  EXPECT_EQ(out["acl"], (nlohmann::json{{"err", "Command forbidden not allowed by ACL"}}));
  EXPECT_EQ(out["array_args"], (nlohmann::json{{"err", "the command's arguments must be an object"}}));
  EXPECT_EQ(out["no_key"], (nlohmann::json{{"err", "the command was refused"}}));
  EXPECT_EQ(out["locked"], true);
  // No run of 64 lowercase hex digits may show in the source text of invoke, which page scripts
  // can read.
  EXPECT_EQ(out["key_in_source"], false);
  // Must hold before the optional is dereferenced.
  ASSERT_TRUE(seen_origin);
  EXPECT_TRUE(seen_origin->app_page);
  EXPECT_EQ(seen_origin->url, "");
  EXPECT_EQ(seen_label, "main");
  EXPECT_EQ(final_url, "velmora://localhost/test.html?x=1");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
