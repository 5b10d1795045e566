/*
 * Keeps the page zoom as one process-wide number, applies it to window "main" and mirrors it in a
 * small text file. A menu choice enters through handle_menu_event and reaches set_zoom, for a step
 * by way of step_zoom, which picks the neighbouring entry of ZOOM_STEPS. restore_zoom goes through
 * the same set_zoom but with saving off. Building the menu is a separate path: build_app_menu has
 * each item made on the main thread, and the ids it gives them are the strings handle_menu_event
 * compares.
 */
#include "app/zoom.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/text.hpp"

namespace velmora::app {
namespace {

struct ZoomCell {
  std::mutex mutex;
  // Read and written only while `mutex` is held; the writer stores a clamped value, so it stays
  // within the ends of ZOOM_STEPS.
  double factor = DEFAULT_ZOOM;
};

// The static is built on the first call, which C++ makes thread-safe, so no caller depends on
// start-up order.
ZoomCell& ZOOM() {
  static ZoomCell cell;
  return cell;
}

constexpr double STEP_MARGIN = 0.001;

// The whole file, or none on any error. Plain read(2): libstdc++'s streams throw when the path is a folder.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 counts as the end. A folder opens
    // without error but fails here, which gives no value.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal came before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

double zoom_step_target(double current, bool up) {
  if (up) {
    // The margin keeps a slightly inexact factor from "moving" to the step it already stands on:
    // 0.8495 gives the threshold 0.8505, so the answer is 0.9 and not 0.85.
    const double threshold = current + STEP_MARGIN;
    for (double step : ZOOM_STEPS)
      if (step > threshold) return step;
    // At or above the last step the zoom stays at 2.0 and does not wrap round.
    return ZOOM_STEPS.back();
  }
  const double threshold = current - STEP_MARGIN;
  // Walks from the largest step down, so the first one below the threshold is the nearest: 1.0
  // gives 0.999 and then 0.9.
  for (auto it = ZOOM_STEPS.rbegin(); it != ZOOM_STEPS.rend(); ++it)
    if (*it < threshold) return *it;
  return ZOOM_STEPS.front();
}

// The argument order matters for NaN: it compares false, so max keeps its first argument and the
// result is 0.5.
double clamp_zoom(double factor) { return std::min(ZOOM_STEPS.back(), std::max(ZOOM_STEPS.front(), factor)); }

std::string zoom_text(double factor) {
  // Fixed notation with no precision is the shortest text that reads back to the same double.
  char buffer[64];
  // Writes no terminating zero, so `end` marks the length: 0.85 becomes "0.85" and 1.0 becomes
  // "1". A huge factor that overflows the buffer gives an empty text, which parse_zoom_file reads
  // as the default.
  const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), factor, std::chars_format::fixed);
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

// Every failure ends in DEFAULT_ZOOM, and an out-of-range number is not clamped: "+1.1" gives 1.1,
// but "3" gives 0.85 and not 2.0.
double parse_zoom_file(std::string_view bytes) {
  if (!support::is_valid_utf8(bytes)) return DEFAULT_ZOOM;
  const std::string text = support::trim_unicode_whitespace(bytes);
  std::string_view number = text;
  // from_chars takes no plus sign; a decimal float may have one.
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) return DEFAULT_ZOOM;
  }
  if (number.empty()) return DEFAULT_ZOOM;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops quietly at the first character it cannot use, so "0.9x" would pass as 0.9
  // without the comparison of `end`.
  if (error != std::errc() || end != number.data() + number.size()) return DEFAULT_ZOOM;
  // Also false for NaN.
  if (!(value >= ZOOM_STEPS.front() && value <= ZOOM_STEPS.back())) return DEFAULT_ZOOM;
  return value;
}

double current_zoom() {
  std::lock_guard lock(ZOOM().mutex);
  return ZOOM().factor;
}

// current_zoom has released the lock before set_zoom takes it; std::mutex is not recursive, so
// holding it across both calls would not work.
void step_zoom(const platform::AppHandle& app, bool up) { set_zoom(app, true, zoom_step_target(current_zoom(), up)); }

void set_zoom(const platform::AppHandle& app, bool persist, double factor) {
  const double clamped = clamp_zoom(factor);
  {
    // Held for the assignment alone, so readers do not wait for the window call or the disk.
    std::lock_guard lock(ZOOM().mutex);
    ZOOM().factor = clamped;
  }
  // Without the window the factor is still stored and saved; a failure to apply it is dropped.
  if (auto main = app->get_window("main")) (void)main->set_zoom(clamped);
  if (!persist) return;
  const auto path = zoom_file_path(app);
  if (!path) return;
  // Saving is best effort: if the folders cannot be made, the stream fails to open and the output
  // below does nothing.
  std::error_code ignored;
  // Missing folders get 0777 and the file 0666, both less the umask.
  std::filesystem::create_directories(path->parent_path(), ignored);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << zoom_text(clamped);
}

std::optional<std::filesystem::path> zoom_file_path(const platform::AppHandle& app) {
  auto dir = app->app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "zoom.txt";
}

// An absent or unreadable file leaves the default. The file is not written back, so one with bad
// contents stays as it is until the next zoom change.
void restore_zoom(const platform::AppHandle& app) {
  double factor = DEFAULT_ZOOM;
  if (const auto path = zoom_file_path(app)) {
    if (const auto bytes = read_whole_file(*path)) factor = parse_zoom_file(*bytes);
  }
  set_zoom(app, false, factor);
}

platform::Result<platform::MenuItemRef> make_menu_object(
    const platform::AppHandle& app,
    const std::function<platform::Result<platform::MenuItemRef>(platform::Menus&)>& make) {
  // Posting from the main thread and then waiting would block the very loop that has to run the
  // task.
  if (app->is_main_thread()) return make(app->menus());
  // A promise cannot be copied; the shared pointer lets the task that holds it be copied.
  auto promise = std::make_shared<std::promise<platform::Result<platform::MenuItemRef>>>();
  auto answer = promise->get_future();
  if (!app->run_on_main_thread([app, promise, make] { promise->set_value(make(app->menus())); }))
    return platform::fail("the event loop has ended", platform::ErrorCode::unavailable);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop ended with the task still queued.
    return platform::fail("the event loop has ended", platform::ErrorCode::unavailable);
  }
}

platform::Result<platform::MenuItemRef> new_menu_item(const platform::AppHandle& app, const std::string& id,
                                                      const std::string& text,
                                                      const std::optional<std::string>& accelerator) {
  // Capturing by reference is enough because this thread stays inside make_menu_object while the
  // lambda runs.
  return make_menu_object(
      app, [&id, &text, &accelerator](platform::Menus& menus) { return menus.new_item(id, text, true, accelerator); });
}

platform::Status build_app_menu(const platform::AppHandle& app) {
  auto bar = app->menus().default_menu_bar();
  if (!bar) return std::unexpected(bar.error());

  // An id changed here must change in handle_menu_event too. Only "reload" carries an accelerator;
  // the zoom entries merely show their keys in the text.
  struct Entry {
    const char* id;
    const char* text;
    std::optional<std::string> accelerator;
  };
  // Two blanks before each key hint; U+2318 is the command sign, U+2212 the minus sign.
  const Entry entries[] = {
      {"zoom-in", "Büyüt  (\u2318 * ya da \u2318 +)", std::nullopt},
      {"zoom-out", "Küçült  (\u2318 \u2212)", std::nullopt},
      {"zoom-reset", "Gerçek boyut  (\u2318 0)", std::nullopt},
      {"reload", "Sayfayı yenile", std::string("CmdOrCtrl+R")},
  };
  std::vector<platform::MenuItemRef> items;
  for (const auto& entry : entries) {
    auto item = new_menu_item(app, entry.id, entry.text, entry.accelerator);
    // Leaves before anything is installed, so a failed item does not produce a partial menu.
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }

  platform::Submenu view{"Görünüm", true, {}};
  // The indexes follow the order of `entries`: 0 to 2 are the zoom items and 3, after the
  // separator, is the reload.
  view.entries.push_back({items[0]});
  view.entries.push_back({items[1]});
  view.entries.push_back({items[2]});
  view.entries.push_back({platform::Separator{}});
  view.entries.push_back({items[3]});
  bar->menus.push_back(std::move(view));

  // The handler is added only once the menu is in place.
  if (auto installed = app->menus().set_app_menu(std::move(*bar)); !installed) return installed;
  app->menus().add_menu_event_handler(handle_menu_event);
  return {};
}

void handle_menu_event(const platform::AppHandle& app, const std::string& id) {
  if (id == "zoom-in") {
    step_zoom(app, true);
  } else if (id == "zoom-out") {
    step_zoom(app, false);
  } else if (id == "zoom-reset") {
    // Goes to 1.0, the page's real size, which is not DEFAULT_ZOOM (0.85).
    set_zoom(app, true, 1.0);
  } else if (id == "reload") {
    if (auto main = app->get_window("main")) (void)main->eval("location.reload()");
  }
}

}  // namespace velmora::app
