/*
 * Plays the desktop shell in memory, so tests can watch and steer the code that talks to it. Its
 * parts write operation lines to one shared OpLog, keep the resulting state for inspection, and
 * have switches that make calls fail. Deferred work waits until a test moves it on: drain runs
 * queued UI tasks, run_pending runs background tasks, and dialogs are answered by index.
 * FakeBuilder creates the shell and runs the setup hook; once the last owner returned by create
 * lets go, shutdown drops the stored callbacks.
 */
#include "fakes/fake_shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

namespace velmora::fakes {

using platform::fail;
using platform::Result;
using platform::Status;

// --- OpLog ------------------------------------------------------------------------------------------

void OpLog::add(std::string op) {
  {
    std::lock_guard lock(mutex_);
    ops_.push_back(std::move(op));
  }
  changed_.notify_all();
}

std::vector<std::string> OpLog::ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

void OpLog::clear() {
  std::lock_guard lock(mutex_);
  ops_.clear();
}

std::vector<std::string> OpLog::with_prefix(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& op : ops_)
    if (op.starts_with(prefix)) out.push_back(op);
  return out;
}

bool OpLog::contains(const std::string& op) const {
  std::lock_guard lock(mutex_);
  return std::find(ops_.begin(), ops_.end(), op) != ops_.end();
}

// The whole log is searched on each wake-up, so an operation logged before the call counts at
// once. The match is on the full text, unlike with_prefix, and a line removed by clear no longer
// counts.
bool OpLog::wait_for(const std::string& op, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return std::find(ops_.begin(), ops_.end(), op) != ops_.end(); });
}

// --- FakeUi -----------------------------------------------------------------------------------------

FakeUi::FakeUi() : ui_thread_(std::this_thread::get_id()) {}

bool FakeUi::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

bool FakeUi::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(task));
  }
  changed_.notify_all();
  return true;
}

// Runs tasks on the calling thread, one at a time and with the mutex free, so a task may post
// another; that one runs in the same drain and is counted. A task that keeps posting itself keeps
// drain from returning. For is_ui_thread to hold inside tasks, call this from the thread that
// built the FakeUi.
std::size_t FakeUi::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

bool FakeUi::wait_for_queued(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return queue_.size() >= count; });
}

std::size_t FakeUi::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FakeUi::end_loop() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  queue_.clear();
}

// --- FakeWindow -------------------------------------------------------------------------------------

FakeWindow::FakeWindow(platform::WindowSpec window_spec, std::shared_ptr<platform::UiThread> ui, OpLog& log)
    : platform::Window(window_spec.label, std::move(ui)), spec(std::move(window_spec)), log_(log) {
  visible = spec.visible;
}

// Logs before looking at the failure switch, so a failed operation still leaves its line, such as
// "main: show". The callers change their state only on success, which lets a test tell an attempt
// from an effect.
Status FakeWindow::record(const std::string& op) {
  log_.add(label() + ": " + op);
  if (fail_operations) return fail("window operation failed");
  return {};
}

Status FakeWindow::show_impl() {
  auto status = record("show");
  if (status) visible = true;
  return status;
}
Status FakeWindow::hide_impl() {
  auto status = record("hide");
  if (status) visible = false;
  return status;
}
Status FakeWindow::unminimize_impl() {
  auto status = record("unminimize");
  if (status) minimized = false;
  return status;
}
Status FakeWindow::set_focus_impl() {
  auto status = record("focus");
  if (status) focused = true;
  return status;
}
Status FakeWindow::set_fullscreen_impl(bool on) {
  auto status = record(on ? "fullscreen on" : "fullscreen off");
  if (status) fullscreen = on;
  return status;
}
Result<bool> FakeWindow::is_fullscreen_impl() {
  log_.add(label() + ": is_fullscreen");
  if (fail_operations || fail_fullscreen_query) return fail("full-screen query failed");
  return fullscreen;
}
Status FakeWindow::set_badge_count_impl(std::optional<std::int64_t> count) {
  auto status = record(count ? "badge " + std::to_string(*count) : std::string("badge none"));
  if (status) badge = count;
  return status;
}
Status FakeWindow::set_content_protected_impl(bool on) {
  auto status = record(on ? "protected on" : "protected off");
  if (status) content_protected = on;
  return status;
}
Status FakeWindow::navigate_impl(const support::Url& url) {
  auto status = record("navigate " + url.href());
  if (status) current_url = url;
  return status;
}
Status FakeWindow::eval_impl(const std::string& script) {
  auto status = record("eval " + script);
  if (status) evals.push_back(script);
  return status;
}
Status FakeWindow::set_zoom_impl(double factor) {
  // std::to_string prints a double with six decimals, so a factor of 1.25 is logged as "zoom
  // 1.250000"; tests that match the line need that form.
  auto status = record("zoom " + std::to_string(factor));
  if (status) zoom = factor;
  return status;
}
Result<support::Url> FakeWindow::url_impl() {
  if (fail_operations || fail_url || !current_url) return fail("no URL");
  return *current_url;
}

// --- menus ------------------------------------------------------------------------------------------

FakeMenuItem::FakeMenuItem(std::string item_id, std::string item_text, bool item_enabled, bool item_is_check,
                           bool item_checked, std::optional<std::string> item_accelerator, OpLog& log)
    : text(std::move(item_text)),
      enabled(item_enabled),
      is_check(item_is_check),
      checked(item_checked),
      accelerator(std::move(item_accelerator)),
      id_(std::move(item_id)),
      log_(log) {}

Status FakeMenuItem::set_checked(bool on) {
  log_.add("menu item " + id_ + ": checked " + (on ? "on" : "off"));
  if (fail_set_checked) return fail("set_checked failed");
  checked = on;
  return {};
}

Result<platform::MenuItemRef> FakeMenus::new_item(std::string id, std::string text, bool enabled,
                                                  std::optional<std::string> accelerator) {
  // The thread check precedes the log line, so a call from another thread leaves no trace in the
  // log or in items. The same order holds in new_check_item.
  if (!shell_.is_main_thread()) return fail("menu objects live on the main thread", platform::ErrorCode::wrong_thread);
  log_.add("new_item " + id);
  if (fail_new_item) return fail("menu item creation failed");
  auto item = std::make_shared<FakeMenuItem>(std::move(id), std::move(text), enabled, false, false,
                                             std::move(accelerator), log_);
  items.push_back(item);
  return item;
}

Result<platform::MenuItemRef> FakeMenus::new_check_item(std::string id, std::string text, bool enabled, bool checked,
                                                        std::optional<std::string> accelerator) {
  if (!shell_.is_main_thread()) return fail("menu objects live on the main thread", platform::ErrorCode::wrong_thread);
  log_.add("new_check_item " + id + (checked ? " checked" : " unchecked"));
  if (fail_new_item) return fail("menu item creation failed");
  auto item = std::make_shared<FakeMenuItem>(std::move(id), std::move(text), enabled, true, checked,
                                             std::move(accelerator), log_);
  items.push_back(item);
  return item;
}

Result<platform::MenuBar> FakeMenus::default_menu_bar() {
  log_.add("default_menu_bar");
  if (fail_default_menu) return fail("default menu failed");
  platform::MenuBar bar;
  for (const char* name : {"Velmora Deveri", "File", "Edit", "View", "Window", "Help"})
    bar.menus.push_back(platform::Submenu{name, true, {}});
  return bar;
}

Status FakeMenus::set_app_menu(platform::MenuBar bar) {
  log_.add("set_app_menu");
  if (fail_set_app_menu) return fail("set_app_menu failed");
  app_menu = std::move(bar);
  return {};
}

void FakeMenus::add_menu_event_handler(platform::MenuEventHandler handler) {
  log_.add("add_menu_event_handler");
  handlers.push_back(std::move(handler));
}

Status FakeMenus::create_tray(platform::TraySpec spec) {
  log_.add("create_tray " + spec.id);
  if (fail_tray) return fail("tray creation failed");
  // Copied, not moved, since spec is stored whole just below. Joining handlers means click reaches
  // the tray's handler too; a failed creation returns earlier and registers nothing.
  if (spec.on_menu_event) handlers.push_back(spec.on_menu_event);
  tray = std::move(spec);
  return {};
}

// Passes the id on without looking it up in items, so a click on an unknown or disabled item is
// delivered as well. Handlers registered during the click first hear the next one.
void FakeMenus::click(const std::string& id) {
  auto app = shell_.handle();
  auto copy = handlers;  // a handler may register more
  for (auto& handler : copy) handler(app, id);
}

// Searches from the newest item back: when a menu has been rebuilt and two items share an id, the
// later one is returned.
std::shared_ptr<FakeMenuItem> FakeMenus::find(const std::string& id) const {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if ((*it)->id() == id) return *it;
  return nullptr;
}

// --- opener, autostart, dialogs -----------------------------------------------------------------------

Status FakeOpener::open_url(const std::string& url) {
  log_.add("open_url " + url);
  opened.push_back(url);
  // Qualified because the member fail hides the function of the same name. The attempt is already
  // in opened by now, so failed calls are counted there too.
  if (fail) return platform::fail("open failed");
  return {};
}

Status FakeOpener::reveal(const std::filesystem::path& path) {
  log_.add("reveal " + path.string());
  revealed.push_back(path);
  if (fail) return platform::fail("reveal failed");
  return {};
}

Result<bool> FakeAutostart::is_enabled() {
  log_.add("autostart is_enabled");
  if (!scripted_queries.empty()) {
    auto answer = scripted_queries.front();
    scripted_queries.pop_front();
    return answer;
  }
  return enabled;
}

Status FakeAutostart::enable() {
  log_.add("autostart enable");
  if (fail_enable) return fail("enable failed");
  enabled = true;
  return {};
}

Status FakeAutostart::disable() {
  log_.add("autostart disable");
  if (fail_disable) return fail("disable failed");
  enabled = false;
  return {};
}

Status FakeDialogs::show(platform::MessageDialogSpec spec, std::function<void(platform::DialogAnswer)> on_answer) {
  log_.add("dialog " + spec.title + ": " + spec.text);
  if (fail) return platform::fail("the dialog could not be shown", platform::ErrorCode::unavailable);
  {
    std::lock_guard lock(mutex_);
    shown_.push_back(Shown{std::move(spec), std::move(on_answer)});
  }
  changed_.notify_all();
  return {};
}

void FakeDialogs::clear() {
  std::lock_guard lock(mutex_);
  shown_.clear();
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t FakeDialogs::count() const {
  std::lock_guard lock(mutex_);
  return shown_.size();
}

bool FakeDialogs::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return shown_.size() >= n; });
}

// Runs the callback on a thread of its own, where is_main_thread is false, and joins it before
// reading restarted. FakeShell::restart ends the callback by throwing RestartRequested, which
// becomes the return value true; another exception would leave the thread and terminate the
// process. An index out of range gives false.
bool FakeDialogs::answer(std::size_t index, platform::DialogAnswer answer) {
  std::function<void(platform::DialogAnswer)> callback;
  {
    std::lock_guard lock(mutex_);
    if (index >= shown_.size()) return false;
    callback = shown_[index].on_answer;
  }
  bool restarted = false;
  std::thread waiter([&] {
    try {
      if (callback) callback(std::move(answer));
    } catch (const RestartRequested&) {
      restarted = true;
    }
  });
  waiter.join();
  return restarted;
}

// --- notifications ----------------------------------------------------------------------------------

void FakeNotifications::set_delegate(std::shared_ptr<platform::NotificationDelegate> new_delegate) {
  log_.add("notifications set_delegate");
  delegate = std::move(new_delegate);
  ++delegate_sets;
}

void FakeNotifications::request_authorization(
    unsigned options, std::function<void(bool, std::optional<platform::NotificationError>)> done) {
  log_.add("notifications request_authorization " + std::to_string(options));
  authorization_requests.push_back(options);
  // There is room for one pending callback: a second request before complete_authorization
  // replaces the first, whose callback is then not called.
  pending_authorization_ = std::move(done);
}

void FakeNotifications::add(platform::NotificationRequest request,
                            std::function<void(std::optional<platform::NotificationError>)> done) {
  log_.add("notify " + request.identifier + ": " + request.title + " | " + request.body);
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  completions_.push_back(std::move(done));
}

void FakeNotifications::clear() {
  std::lock_guard lock(mutex_);
  delegate.reset();
  completions_.clear();
  pending_authorization_ = nullptr;
}

std::vector<platform::NotificationRequest> FakeNotifications::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeNotifications::complete_authorization(bool granted, std::optional<platform::NotificationError> error) {
  // Taken out and reset before the call, so the callback may request authorization again without
  // its new entry being wiped, and a second completion finds nothing to call.
  auto done = std::move(pending_authorization_);
  pending_authorization_ = nullptr;
  if (done) done(granted, std::move(error));
}

void FakeNotifications::complete(std::size_t index, std::optional<platform::NotificationError> error) {
  std::function<void(std::optional<platform::NotificationError>)> done;
  {
    std::lock_guard lock(mutex_);
    if (index >= completions_.size()) return;
    done = completions_[index];
  }
  if (done) done(std::move(error));
}

// Counts how often the delegate calls its completion handler, so a test can demand exactly one.
// The handler counts into a local variable, so the delegate has to call it before
// did_receive_response returns.
int FakeNotifications::click(const std::string& identifier) {
  if (!delegate) return 0;
  int completions = 0;
  delegate->did_receive_response(identifier, [&completions] { ++completions; });
  return completions;
}

std::optional<unsigned> FakeNotifications::present(const platform::NotificationRequest& request) {
  if (!delegate) return std::nullopt;
  std::optional<unsigned> answer;
  delegate->will_present(request, [&answer](unsigned options) { answer = options; });
  return answer;
}

// --- run time ---------------------------------------------------------------------------------------

void FakeRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  ++spawned;
  tasks_.push_back(std::move(task));
}

void FakeRuntime::spawn_blocking(std::function<void()> work, std::function<void(Status)> then) {
  std::lock_guard lock(mutex_);
  ++spawned_blocking;
  // Read when the task is queued: changing fail_blocking later does not touch tasks already
  // waiting.
  const bool failing = fail_blocking;
  // Work and continuation form one queued task, so run_pending counts them as one. An exception
  // from work turns into a failed status, whereas one from then, such as RestartRequested, passes
  // out through run_pending.
  tasks_.push_back([work = std::move(work), then = std::move(then), failing] {
    Status status;
    if (failing) {
      status = fail("the blocking pool could not run the task");
    } else {
      try {
        work();
      } catch (...) {
        status = fail("the blocking task failed");
      }
    }
    if (then) then(status);
  });
}

// The limit matters because tasks may queue further tasks, as the steps of update_loop do: with a
// limit of 3, a task that requeues itself runs three times and leaves one pending. Each task is
// removed before it runs, so if it throws, the rest stay queued for the next call.
std::size_t FakeRuntime::run_pending(std::size_t limit) {
  std::size_t ran = 0;
  while (ran < limit) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

void FakeRuntime::clear() {
  // Declared outside the locked block so that the closures are destroyed after the mutex is free;
  // a destructor that reaches back into the runtime would otherwise lock it twice.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
}

std::size_t FakeRuntime::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

// --- FakeShell --------------------------------------------------------------------------------------

namespace {
std::filesystem::path make_temp_home() {
  // mkdtemp rewrites the trailing XXXXXX in place, so after the call pattern holds the real folder
  // name and can be returned as the path.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fake-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}
}  // namespace

// Two counts are at work. The outer pointer, given to the caller, does not delete the shell: its
// deleter runs shutdown and then releases the inner pointer, which owns the object. Stored
// callbacks are thus dropped while the shell is still whole, and a remaining share of the inner
// count only delays destruction.
std::shared_ptr<FakeShell> FakeShell::create(FakeOptions options) {
  std::shared_ptr<FakeShell> shell(new FakeShell(std::move(options)));
  FakeShell* raw = shell.get();
  return std::shared_ptr<FakeShell>(raw, [keep = std::move(shell)](FakeShell* owned) mutable {
    owned->shutdown();
    keep.reset();
  });
}

// Drops what may hold an app handle or a window and would keep the shell alive in a circle. The UI
// loop ends first, so nothing new can be posted to it while the rest is taken apart.
void FakeShell::shutdown() {
  ui_->end_loop();
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::multimap<std::string, std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
    listeners.swap(listeners_);
  }
  // A window can outlive the map if someone still holds a reference; clearing its hooks frees the
  // closures all the same.
  for (auto& [label, window] : windows) window->spec.hooks = {};
  menus_.handlers.clear();
  menus_.tray.reset();
  menus_.app_menu.reset();
  menus_.items.clear();
  dialogs_.clear();
  notifications_.clear();
  runtime_.clear();
  custom_runtime_.reset();
  updater_factory_ = nullptr;
  command_hook_ = nullptr;
}

FakeShell::FakeShell(FakeOptions options)
    : config_(std::move(options.config)),
      args_(std::move(options.args)),
      exe_(std::move(options.exe)),
      main_thread_(std::this_thread::get_id()),
      home_(make_temp_home()),
      ui_(std::make_shared<FakeUi>()),
      menus_(*this, log_),
      opener_(log_),
      autostart_(log_),
      dialogs_(log_),
      notifications_(log_) {
  // Filled in only when empty, so a test sets just the fields it cares about. app_config_dir uses
  // the identifier as folder name, and the update check needs a version that parses.
  if (config_.product_name.empty()) config_.product_name = "Velmora Deveri";
  if (config_.version.empty()) config_.version = "1.0.5";
  if (config_.identifier.empty()) config_.identifier = "com.velmoracampus.desktop";
}

FakeShell::~FakeShell() {
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

platform::WindowRef FakeShell::get_window(std::string_view label) { return window(std::string(label)); }

std::shared_ptr<FakeWindow> FakeShell::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<platform::WindowRef> FakeShell::create_window(platform::WindowSpec spec) {
  log_.add("create_window " + spec.label);
  if (fail_create_window) return fail("window creation failed");
  if (!is_main_thread()) return fail("windows are made on the main thread", platform::ErrorCode::wrong_thread);
  // Worked out before spec is moved into the window. A page path is resolved against the app
  // origin; if either does not parse, the window starts with no URL.
  std::optional<support::Url> first_url;
  if (const auto* page = std::get_if<platform::AppPageUrl>(&spec.url)) {
    auto base = support::Url::parse(app_pages().origin);
    if (base) first_url = support::Url::parse(page->relative, &*base);
  } else {
    first_url = std::get<support::Url>(spec.url);
  }
  auto created = std::make_shared<FakeWindow>(std::move(spec), ui_, log_);
  created->current_url = first_url;
  std::lock_guard lock(mutex_);
  windows_[created->label()] = created;
  return created;
}

bool FakeShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// On the main thread the task runs at once, ahead of anything queued; from another thread it waits
// for FakeUi::drain. False means the UI loop has ended and the task was dropped.
bool FakeShell::run_on_main_thread(std::function<void()> task) {
  if (is_main_thread()) {
    task();
    return true;
  }
  return ui_->post(std::move(task));
}

void FakeShell::exit(int code) {
  log_.add("exit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

void FakeShell::restart() {
  log_.add("restart");
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  // A restart does not return to its caller, and the throw gives the same effect: code after
  // app->restart() is skipped. The lock is released by then, and FakeDialogs::answer catches the
  // exception.
  throw RestartRequested{};
}

Result<std::filesystem::path> FakeShell::app_config_dir() {
  if (fail_config_dir) return fail("no configuration folder", platform::ErrorCode::not_found);
  return home_ / ".config" / config_.identifier;
}

platform::AppPages FakeShell::app_pages() const { return {"velmora", std::nullopt, "velmora://localhost/"}; }

std::uint64_t FakeShell::listen(std::string event, std::function<void(const std::string&)> handler) {
  log_.add("listen " + event);
  std::lock_guard lock(mutex_);
  listeners_.emplace(std::move(event), std::move(handler));
  return next_listener_++;
}

// Copies the matching handlers, in the order they were registered, and calls them unlocked, so a
// handler may call listen or emit itself; one added meanwhile first hears the next event.
void FakeShell::emit(const std::string& event, const std::string& payload) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    auto [begin, end] = listeners_.equal_range(event);
    for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
  }
  for (auto& handler : handlers) handler(payload);
}

std::size_t FakeShell::listeners(const std::string& event) const {
  std::lock_guard lock(mutex_);
  return listeners_.count(event);
}

platform::AsyncRuntime& FakeShell::runtime() {
  if (custom_runtime_) return *custom_runtime_;
  return runtime_;
}

void FakeShell::set_updater_factory(std::function<Result<std::unique_ptr<platform::Updater>>()> factory) {
  updater_factory_ = std::move(factory);
}

Result<std::unique_ptr<platform::Updater>> FakeShell::make_updater() {
  log_.add("make_updater");
  if (!updater_factory_) return fail("no updater in this test");
  return updater_factory_();
}

Result<platform::Image> FakeShell::decode_png(std::span<const std::uint8_t> png) const {
  // Enough of PNG for tests: the signature and the IHDR chunk.
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes is the shortest prefix with a full IHDR: 8 signature, 4 length, 4 type, 13 data and 4
  // checksum. The type therefore sits at offset 12, the width at 16 and the height at 20.
  if (png.size() < 33 || std::memcmp(png.data(), kSignature, 8) != 0 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return fail("not a PNG image", platform::ErrorCode::invalid_input);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           std::uint32_t{png[at + 3]};
  };
  platform::Image image;
  image.width = be32(16);
  image.height = be32(20);
  // The upper bound also caps the buffer below at 4096 * 4096 * 4 = 67,108,864 bytes. The pixels
  // stay zero, since no image data is decoded.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096)
    return fail("bad PNG size", platform::ErrorCode::invalid_input);
  image.rgba.assign(std::size_t{image.width} * image.height * 4, 0);
  return image;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int FakeShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

Result<nlohmann::json> FakeShell::invoke(const std::string& command, nlohmann::json args,
                                         const platform::CallerOrigin& origin, const std::string& window_label) {
  if (config_.access_check) {
    auto allowed = config_.access_check(platform::CommandCall{command, origin, window_label, window_label});
    if (!allowed) return std::unexpected(allowed.error());
  }
  std::optional<Result<nlohmann::json>> answer;
  {
    platform::CommandRequest request;
    request.name = command;
    request.args = args.is_object() ? std::move(args) : nlohmann::json::object();
    request.window = window(window_label);
    request.webview_label = window_label;
    request.responder =
        std::make_shared<platform::Responder>([&answer](Result<nlohmann::json> result) { answer = std::move(result); });
    const bool handled = command_hook_ && command_hook_(handle(), request);
    // An unhandled command that left the responder unanswered is rejected as not found; if answer
    // is still empty after that, the result is "no answer". The responder writes into a local, so
    // a hook has to answer before invoke returns.
    if (!handled && !request.responder->answered()) request.responder->reject("command " + command + " not found");
  }
  if (!answer) return fail("no answer");
  return *answer;
}

// With no such window, or no hook on it, the answer is true, as it is in download; media_request
// falls back to prompt instead.
bool FakeShell::navigate_request(const std::string& label, const support::Url& url) {
  auto target = window(label);
  if (!target || !target->spec.hooks.on_navigation) return true;
  return target->spec.hooks.on_navigation(url);
}

void FakeShell::new_window_request(const std::string& label, const support::Url& url) {
  auto target = window(label);
  if (target && target->spec.hooks.on_new_window) target->spec.hooks.on_new_window(url, {});
}

void FakeShell::title_change(const std::string& label, const std::string& title) {
  auto target = window(label);
  if (target && target->spec.hooks.on_title_changed) target->spec.hooks.on_title_changed(target, title);
}

platform::PermissionAnswer FakeShell::media_request(const std::string& label, platform::MediaCaptureKind kind) {
  auto target = window(label);
  if (!target || !target->spec.hooks.on_media_permission) return platform::PermissionAnswer::prompt;
  return target->spec.hooks.on_media_permission(target, kind);
}

bool FakeShell::download(const std::string& label, platform::DownloadEvent event) {
  auto target = window(label);
  if (!target || !target->spec.hooks.on_download) return true;
  return target->spec.hooks.on_download(target, event);
}

// The hook is passed in rather than read from the window's spec. The event points at a local
// request, so the hook may use it only during the call; an unknown label gives false without
// calling the hook.
bool FakeShell::close_request(const std::string& label, const platform::WindowEventHook& hook) {
  auto target = window(label);
  if (!target) return false;
  platform::CloseRequest request;
  platform::WindowEvent event{platform::WindowEventKind::close_requested, &request};
  if (hook) hook(target, event);
  return request.prevented();
}

// --- FakeBuilder ------------------------------------------------------------------------------------

void FakeBuilder::register_plugin(platform::PluginSpec plugin) {
  // Named before the move below empties plugin. The order list notes the sequence of calls across
  // the builder, so setting the same hook twice gives two entries while only the last hook is
  // kept.
  order.push_back("plugin:" + platform::plugin_name(plugin));
  plugins.push_back(std::move(plugin));
}

void FakeBuilder::on_command(platform::CommandHook hook) {
  order.emplace_back("command");
  command_hook = std::move(hook);
}

void FakeBuilder::on_setup(platform::StartupHook hook) {
  order.emplace_back("setup");
  setup_hook = std::move(hook);
}

void FakeBuilder::on_window_event(platform::WindowEventHook hook) {
  order.emplace_back("window-event");
  window_event_hook = std::move(hook);
}

Result<platform::AppHandle> FakeBuilder::build(platform::ShellConfig config) {
  order.emplace_back("build");
  if (fail_build) return std::unexpected(*fail_build);
  auto options = options_;
  options.config = std::move(config);
  shell = FakeShell::create(std::move(options));
  if (command_hook) shell->set_command_hook(command_hook);
  return shell->handle();
}

// Starts no event loop: it stores the run-event hook for the test to call, runs the setup hook on
// the spot and returns 1 if that fails, otherwise 0.
int FakeBuilder::run(platform::AppHandle app, platform::RunEventHook on_run_event) {
  order.emplace_back("run");
  run_event_hook = std::move(on_run_event);
  if (setup_hook && !setup_hook(app)) return 1;
  return 0;
}

}  // namespace velmora::fakes
