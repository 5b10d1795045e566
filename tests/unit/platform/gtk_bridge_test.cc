// The page bridge and the application's own pages in a real WebKit web view under Xvfb: a page of ours runs
// every case against window.__velmoraBridge and reports the outcomes through the bridge itself.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cases run in the page, in order; each records {"ok": value} or {"error": text}.
constexpr const char* kPage = R"html(<!doctype html><html><head><title>bridge</title></head><body>
<iframe id="frame" src="/frame.html"></iframe>
<script>
const bridge = window.__velmoraBridge;
const results = {};
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e instanceof Error ? e.message : e }));
const post = (m) => window.webkit.messageHandlers.velmoraBridge.postMessage(m);
const frameAnswer = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
async function run() {
  results["echo"] = await outcome(bridge.invoke("echo", { a: 1, b: "ç" }));
  results["args absent"] = await outcome(bridge.invoke("echo"));
  results["args not an object"] = await outcome(bridge.invoke("echo", [1, 2]));
  results["unknown command"] = await outcome(bridge.invoke("nope", {}));
  results["refused by the access check"] = await outcome(bridge.invoke("forbidden", {}));
  results["answered on another thread"] = await outcome(bridge.invoke("later", { x: 2 }));
  results["never answered"] = await outcome(bridge.invoke("drop", {}));
  results["forged without key"] = await outcome(post('{"cmd":"echo","args":{}}'));
  results["forged with a wrong key"] = await outcome(post('{"key":"00","cmd":"echo","args":{}}'));
  results["not a string"] = await outcome(post({ cmd: "echo" }));
  results["too large"] = await outcome(bridge.invoke("echo", { s: "x".repeat(1100000) }));
  const seen = [];
  Object.defineProperty(Object.prototype, "toJSON", { configurable: true, value: function () { seen.push(Object.keys(this)); return this; } });
  await outcome(bridge.invoke("echo", { c: 3 }));
  delete Object.prototype.toJSON;
  results["key hidden from toJSON"] = { ok: seen.every((keys) => !keys.includes("key")) };
  try { window.__velmoraBridge = null; } catch (e) {}
  try { bridge.invoke = null; } catch (e) {}
  results["bridge fixed"] = { ok: window.__velmoraBridge === bridge && typeof bridge.invoke === "function" && Object.isFrozen(bridge) };
  const probe = await fetch("/probe.txt?q=1");
  results["app page asset"] = { ok: [probe.status, await probe.text()] };
  const missing = await fetch("/missing.txt");
  results["missing asset"] = { ok: missing.status };
  results["no bridge in sub-frames"] = { ok: await frameAnswer };
  await bridge.invoke("report", results);
}
run();
</script></body></html>)html";

// Tells the parent what type the bridge has inside a sub-frame; undefined is the wanted answer.
// The page awaits this message before it sends its report, so a frame that stays silent would keep
// the app from exiting.
constexpr const char* kFrame =
    "<!doctype html><script>parent.postMessage(typeof window.__velmoraBridge, '*');</script>";

// The name must equal a key that kPage sets in results. The outcome is compared as whole JSON, so
// an extra member fails too.
struct Expectation {
  const char* name;
  json outcome;
};

// Gives the app an empty home and XDG directories, then deletes them. It has to exist before the
// app is built and outlive it. The destructor leaves the variables set, so each test here that
// builds an app makes its own.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "velmora-gtk-bridge-XXXXXX").native();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      auto dir = path_ / name;
      fs::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// run() drives everything: setup opens a hidden window on the page, the page calls its commands
// one after another, and its last call, report, stores the results and exits the app. Only then
// are the outcomes compared, so a page that stalls keeps run() from returning.
TEST(GtkBridge, PageCommandsAndAppPagesInARealWebView) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // Declared before the app and builder so that it is destroyed after them, once the directory is
  // no longer in use.
  TempHome home;

  // Guards report and origins, which the callbacks write through references; all three are
  // declared before the builder so they outlive its lambdas.
  std::mutex mutex;
  json report;
  std::vector<CallerOrigin> origins;

  ShellConfig config;
  config.product_name = "Velmora Deveri";
  config.version = "1.0.5";
  config.identifier = "com.velmoracampus.desktop.bridgetest";
  // Keys have a leading slash and no query, so the page's fetch of /probe.txt?q=1 arrives as
  // /probe.txt. An empty optional reaches the page as a 404.
  config.asset_lookup = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
    auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    if (key == "/index.html") return bytes(kPage);
    if (key == "/frame.html") return bytes(kFrame);
    if (key == "/probe.txt") return bytes("probe");
    return std::nullopt;
  };
  config.access_check = [&](const CommandCall& call) -> Status {
    std::lock_guard lock(mutex);
    // Recorded before the decision, so the refused call's origin is checked too.
    origins.push_back(call.origin);
    if (call.command == "forbidden") return fail("Command forbidden not allowed by ACL");
    return {};
  };

  auto builder = make_builder();
  // The return value says whether the command is known, not whether it was answered: false becomes
  // the not-found error. The access check lets nope through, so it is turned down here.
  builder->on_command([&](const AppHandle& app, CommandRequest& request) {
    if (request.name == "echo") {
      request.responder->resolve(request.args);
      return true;
    }
    if (request.name == "later") {
      // Copies the responder and arguments, because the request may be gone once the handler
      // returns. The page waits for this answer before it reports, so the detached thread resolves
      // before the app is told to exit.
      std::thread([responder = request.responder, args = request.args] { responder->resolve(args); }).detach();
      return true;
    }
    // Claimed but left unresolved, which the page must see as a rejection and not as a promise
    // that hangs.
    if (request.name == "drop") return true;
    if (request.name == "report") {
      {
        std::lock_guard lock(mutex);
        report = request.args;
      }
      request.responder->resolve(nullptr);
      app->exit(0);
      return true;
    }
    return false;
  });
  builder->on_setup([](const AppHandle& app) -> Status {
    WindowSpec spec;
    spec.label = "main";
    spec.url = AppPageUrl{"index.html"};
    spec.visible = false;
    spec.hooks.on_navigation = [](const support::Url&) { return true; };
    auto window = app->create_window(std::move(spec));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder->build(std::move(config));
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ((*app)->app_pages().origin, "velmora://localhost/");
  // Blocks until the report handler calls exit(0), whose code comes back here.
  ASSERT_EQ(builder->run(*app, nullptr), 0);

  // A braced list made up of pairs that start with a string becomes a JSON object, while {200,
  // "probe"} stays an array because its elements aren't pairs.
  const Expectation expectations[] = {
      {"echo", {{"ok", {{"a", 1}, {"b", "ç"}}}}},
      {"args absent", {{"ok", json::object()}}},
      {"args not an object", {{"error", "command arguments must be an object"}}},
      {"unknown command", {{"error", "command nope not found"}}},
      {"refused by the access check", {{"error", "Command forbidden not allowed by ACL"}}},
      {"answered on another thread", {{"ok", {{"x", 2}}}}},
      {"never answered", {{"error", "the command was not answered"}}},
      {"forged without key", {{"error", "bridge message refused"}}},
      {"forged with a wrong key", {{"error", "bridge message refused"}}},
      {"not a string", {{"error", "malformed bridge message"}}},
      {"too large", {{"error", "bridge message too large"}}},
      {"key hidden from toJSON", {{"ok", true}}},
      {"bridge fixed", {{"ok", true}}},
      {"app page asset", {{"ok", {200, "probe"}}}},
      {"missing asset", {{"ok", 404}}},
      {"no bridge in sub-frames", {{"ok", "undefined"}}},
  };
  std::lock_guard lock(mutex);
  for (const auto& expected : expectations) {
    SCOPED_TRACE(expected.name);
    // Checked first because operator[] would insert a null for a missing name.
    ASSERT_TRUE(report.contains(expected.name)) << report.dump();
    EXPECT_EQ(report[expected.name], expected.outcome);
  }
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(origins.empty());
  for (const auto& origin : origins) {
    EXPECT_TRUE(origin.app_page);
    EXPECT_EQ(origin.url, "");
  }
}

}  // namespace
}  // namespace velmora::platform

namespace velmora::platform {
namespace {

// A missing file gives an empty vector, which the PNG test uses on purpose after deleting its
// file. The buffer iterators read raw bytes, so whitespace values survive.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each image is one flat colour, so a single pixel describes it. The arguments end in a format
// prefix such as PNG24: because the file path is appended straight after it.
struct PngCase {
  const char* name;
  const char* convert_args;  // ImageMagick makes the image
  std::uint32_t width, height;
  Rgba pixel;  // every pixel of the image
};

// PNG decoding against images that ImageMagick writes in each colour layout.
TEST(GtkDecodePng, EveryLayoutBecomesEightBitRgba) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  TempHome home;
  ShellConfig config;
  config.identifier = "com.velmoracampus.desktop.pngtest";
  auto builder = make_builder();
  auto app = builder->build(std::move(config));
  ASSERT_TRUE(app) << app.error().message;

  // An alpha of 0.4 is 0.4 x 255 = 102. At 16 bits, 20% is 0x3333, which becomes 0x33 at eight
  // bits. Layouts without alpha come back opaque, as 255. Five RGB pixels take 15 bytes, so a row
  // aligned to four carries one padding byte that must not leak into the result.
  const PngCase cases[] = {
      {"RGBA", "-size 3x2 xc:'rgba(255,0,0,0.4)' PNG32:", 3, 2, {255, 0, 0, 102}},
      {"RGB without alpha", "-size 2x2 xc:'rgb(0,128,255)' PNG24:", 2, 2, {0, 128, 255, 255}},
      {"16 bits per channel", "-size 2x1 xc:'rgb(20%,40%,100%)' -depth 16 PNG48:", 2, 1, {0x33, 0x66, 255, 255}},
      {"palette", "-size 2x2 xc:'#102030' PNG8:", 2, 2, {0x10, 0x20, 0x30, 255}},
      {"odd width (row padding)", "-size 5x3 xc:'rgb(1,2,3)' PNG24:", 5, 3, {1, 2, 3, 255}},
  };
  auto file = fs::temp_directory_path() / ("velmora-png-" + std::to_string(::getpid()) + ".png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = std::string("convert ") + c.convert_args + file.string();
    // A failed convert has to stop here, or the previous case's image could be decoded instead.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto image = (*app)->decode_png(read_bytes(file));
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(image->width, c.width);
    ASSERT_EQ(image->height, c.height);
    // Four bytes per pixel and no row padding, so 5 x 3 gives 60.
    ASSERT_EQ(image->rgba.size(), std::size_t{c.width} * c.height * 4);
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
      Rgba got{image->rgba[i], image->rgba[i + 1], image->rgba[i + 2], image->rgba[i + 3]};
      ASSERT_EQ(got, c.pixel) << "pixel " << i / 4 << ": " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                              << "," << int(got.a);
    }
  }
  // An image cut short is refused, not handed back partly blank.
  ASSERT_EQ(std::system(("convert -size 64x64 plasma:fractal PNG24:" + file.string()).c_str()), 0);
  auto whole = read_bytes(file);
  // Shows that the full file decodes, so the refusal of its first half is due to the cut.
  ASSERT_TRUE((*app)->decode_png(whole));
  auto cut = std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  EXPECT_FALSE((*app)->decode_png(cut));
  std::error_code ec;
  fs::remove(file, ec);

  auto png = read_bytes(file);  // gone: empty input
  EXPECT_FALSE((*app)->decode_png(png));
  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  auto refused = (*app)->decode_png(not_png);
  // Must hold before error() is read, which is only valid when there is no value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::invalid_input);
}

}  // namespace
}  // namespace velmora::platform
