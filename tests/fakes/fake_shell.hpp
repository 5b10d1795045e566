#pragma once
// The in-memory platform: every interface of src/platform, recording each operation in order as a line of text
// ("main: show", "open_url https://x/"), with hooks for a test to fire every event and to drain the UI queue.
// The thread that creates a FakeShell is its main (UI) thread. A test tool only: the application never links it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace velmora::fakes {

// Thrown by FakeShell::restart, which must not return; FakeDialogs::answer and tests catch it.
struct RestartRequested {};

class OpLog {
 public:
  void add(std::string op);
  std::vector<std::string> ops() const;
  void clear();
  // Ops that start with `prefix`, in order.
  std::vector<std::string> with_prefix(const std::string& prefix) const;
  bool contains(const std::string& op) const;
  // Blocks until an op equal to `op` is logged, or `timeout` passes (a failure limit, not a measurement).
  bool wait_for(const std::string& op, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> ops_;
};

class FakeUi : public platform::UiThread {
 public:
  FakeUi();
  bool is_ui_thread() const override;
  bool post(std::function<void()> task) override;
  // Runs queued tasks on the calling (UI) thread until the queue is empty; returns how many ran.
  std::size_t drain();
  // Waits until at least `count` tasks are queued (failure limit `timeout`).
  bool wait_for_queued(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t queued() const;
  void end_loop();  // later posts fail

 private:
  std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
};

class FakeWindow : public platform::Window {
 public:
  FakeWindow(platform::WindowSpec spec, std::shared_ptr<platform::UiThread> ui, OpLog& log);

  // State, as the fake platform applied it.
  platform::WindowSpec spec;
  bool visible = false, fullscreen = false, minimized = false, focused = false, content_protected = false;
  std::optional<std::int64_t> badge;
  std::optional<double> zoom;
  std::optional<support::Url> current_url;
  std::vector<std::string> evals;
  // Failure switches.
  bool fail_operations = false;  // every operation fails
  bool fail_fullscreen_query = false;
  bool fail_url = false;

 protected:
  platform::Status show_impl() override;
  platform::Status hide_impl() override;
  platform::Status unminimize_impl() override;
  platform::Status set_focus_impl() override;
  platform::Status set_fullscreen_impl(bool on) override;
  platform::Result<bool> is_fullscreen_impl() override;
  platform::Status set_badge_count_impl(std::optional<std::int64_t> count) override;
  platform::Status set_content_protected_impl(bool on) override;
  platform::Status navigate_impl(const support::Url& url) override;
  platform::Status eval_impl(const std::string& script) override;
  platform::Status set_zoom_impl(double factor) override;
  platform::Result<support::Url> url_impl() override;

 private:
  platform::Status record(const std::string& op);
  OpLog& log_;
};

class FakeMenuItem : public platform::MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text, bool enabled, bool is_check, bool checked,
               std::optional<std::string> accelerator, OpLog& log);
  const std::string& id() const override { return id_; }
  platform::Status set_checked(bool checked) override;

  std::string text;
  bool enabled;
  bool is_check;
  bool checked;
  std::optional<std::string> accelerator;
  bool fail_set_checked = false;

 private:
  std::string id_;
  OpLog& log_;
};

class FakeShell;

class FakeMenus : public platform::Menus {
 public:
  FakeMenus(FakeShell& shell, OpLog& log) : shell_(shell), log_(log) {}
  platform::Result<platform::MenuItemRef> new_item(std::string id, std::string text, bool enabled,
                                                   std::optional<std::string> accelerator) override;
  platform::Result<platform::MenuItemRef> new_check_item(std::string id, std::string text, bool enabled, bool checked,
                                                         std::optional<std::string> accelerator) override;
  platform::Result<platform::MenuBar> default_menu_bar() override;
  platform::Status set_app_menu(platform::MenuBar bar) override;
  void add_menu_event_handler(platform::MenuEventHandler handler) override;
  platform::Status create_tray(platform::TraySpec spec) override;

  // Delivers a menu event to every handler, as the platform does for the menu bar and the tray alike.
  void click(const std::string& id);
  // Finds an item by id in the installed menu bar or the tray menu.
  std::shared_ptr<FakeMenuItem> find(const std::string& id) const;

  std::optional<platform::MenuBar> app_menu;
  std::optional<platform::TraySpec> tray;
  std::vector<platform::MenuEventHandler> handlers;
  std::vector<std::shared_ptr<FakeMenuItem>> items;  // every item made, in order
  bool fail_new_item = false, fail_default_menu = false, fail_set_app_menu = false, fail_tray = false;

 private:
  FakeShell& shell_;
  OpLog& log_;
};

class FakeOpener : public platform::Opener {
 public:
  explicit FakeOpener(OpLog& log) : log_(log) {}
  platform::Status open_url(const std::string& url) override;
  platform::Status reveal(const std::filesystem::path& path) override;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  bool fail = false;

 private:
  OpLog& log_;
};

class FakeAutostart : public platform::Autostart {
 public:
  explicit FakeAutostart(OpLog& log) : log_(log) {}
  platform::Result<bool> is_enabled() override;
  platform::Status enable() override;
  platform::Status disable() override;
  bool enabled = false;
  // Answers for the next queries, in order; when empty, the query answers `enabled`.
  std::deque<platform::Result<bool>> scripted_queries;
  bool fail_enable = false, fail_disable = false;

 private:
  OpLog& log_;
};

class FakeDeepLinks : public platform::DeepLinks {
 public:
  platform::Result<std::optional<std::vector<std::string>>> current() override { return current_links; }
  platform::Result<std::optional<std::vector<std::string>>> current_links = std::optional<std::vector<std::string>>{};
};

class FakeDialogs : public platform::Dialogs {
 public:
  explicit FakeDialogs(OpLog& log) : log_(log) {}
  platform::Status show(platform::MessageDialogSpec spec,
                        std::function<void(platform::DialogAnswer)> on_answer) override;

  struct Shown {
    platform::MessageDialogSpec spec;
    std::function<void(platform::DialogAnswer)> on_answer;
  };
  std::vector<Shown> shown() const;
  std::size_t count() const;
  // Waits until at least `n` dialogs were shown (failure limit).
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Answers dialog `index` on a thread of its own, as the platform does, and waits for that thread. True when the
  // callback asked for a restart.
  bool answer(std::size_t index, platform::DialogAnswer answer);
  void clear();
  bool fail = false;

 private:
  OpLog& log_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Shown> shown_;
};

class FakeNotifications : public platform::NotificationCenter {
 public:
  explicit FakeNotifications(OpLog& log) : log_(log) {}
  void set_delegate(std::shared_ptr<platform::NotificationDelegate> delegate) override;
  void request_authorization(unsigned options,
                             std::function<void(bool, std::optional<platform::NotificationError>)> done) override;
  void add(platform::NotificationRequest request,
           std::function<void(std::optional<platform::NotificationError>)> done) override;

  std::vector<platform::NotificationRequest> requests() const;
  // Completes the pending authorisation request.
  void complete_authorization(bool granted, std::optional<platform::NotificationError> error);
  // Completes request `index` (with an error, or none).
  void complete(std::size_t index, std::optional<platform::NotificationError> error);
  // The user clicks the notification with this identifier: returns how often the delegate called its completion.
  int click(const std::string& identifier);
  // Asks the delegate how to present a notification; no value when it never answered.
  std::optional<unsigned> present(const platform::NotificationRequest& request);
  void clear();

  std::shared_ptr<platform::NotificationDelegate> delegate;
  std::vector<unsigned> authorization_requests;
  int delegate_sets = 0;

 private:
  OpLog& log_;
  mutable std::mutex mutex_;
  std::vector<platform::NotificationRequest> requests_;
  std::vector<std::function<void(std::optional<platform::NotificationError>)>> completions_;
  std::function<void(bool, std::optional<platform::NotificationError>)> pending_authorization_;
};

// Queues tasks for the test to run; `spawn_blocking` runs its work and then its continuation as one queued task.
class FakeRuntime : public platform::AsyncRuntime {
 public:
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> work, std::function<void(platform::Status)> then) override;
  // Runs queued tasks (including ones they queue) on the calling thread until none is left, or `limit` ran.
  std::size_t run_pending(std::size_t limit = 1000);
  std::size_t pending() const;
  void clear();
  std::size_t spawned = 0, spawned_blocking = 0;
  bool fail_blocking = false;  // spawn_blocking's continuation gets an error without running the work

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

struct FakeOptions {
  platform::ShellConfig config;  // product name, version and identifier are filled in when empty
  std::vector<std::string> args = {"/opt/velmora-deveri/bin/velmora-deveri"};
  platform::Result<std::string> exe = std::string("/opt/velmora-deveri/bin/velmora-deveri");
};

class FakeShell : public platform::Shell, public std::enable_shared_from_this<FakeShell> {
 public:
  // The pointer returned owns the test's view of the shell: when its last copy goes, the shell drops every hook,
  // listener, handler and callback it keeps (they hold application handles, which would keep the shell alive
  // for ever), so the shell and its temporary HOME go too.
  static std::shared_ptr<FakeShell> create(FakeOptions options = {});
  // Drops everything that may hold an application handle. Called by the owner; idempotent.
  void shutdown();
  ~FakeShell() override;

  platform::AppHandle handle() { return platform::AppHandle(shared_from_this()); }

  // platform::Shell
  platform::WindowRef get_window(std::string_view label) override;
  platform::Result<platform::WindowRef> create_window(platform::WindowSpec spec) override;
  bool is_main_thread() const override;
  bool run_on_main_thread(std::function<void()> task) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  platform::Result<std::filesystem::path> app_config_dir() override;
  const platform::ShellConfig& config() const override { return config_; }
  platform::AppPages app_pages() const override;
  std::uint64_t listen(std::string event, std::function<void(const std::string&)> handler) override;
  void emit(const std::string& event, const std::string& payload) override;
  platform::AsyncRuntime& runtime() override;
  platform::Menus& menus() override { return menus_; }
  platform::Opener& opener() override { return opener_; }
  platform::Autostart& autostart() override { return autostart_; }
  platform::DeepLinks& deep_links() override { return deep_links_; }
  platform::Dialogs& dialogs() override { return dialogs_; }
  platform::NotificationCenter& notifications() override { return notifications_; }
  platform::Result<std::unique_ptr<platform::Updater>> make_updater() override;
  std::vector<std::string> args() const override { return args_; }
  platform::Result<std::string> current_exe() const override { return exe_; }
  platform::Result<platform::Image> decode_png(std::span<const std::uint8_t> png) const override;

  // Test controls.
  OpLog& log() { return log_; }
  FakeUi& ui() { return *ui_; }
  std::shared_ptr<FakeWindow> window(const std::string& label);  // typed lookup, null when absent
  FakeMenus& fake_menus() { return menus_; }
  FakeOpener& fake_opener() { return opener_; }
  FakeAutostart& fake_autostart() { return autostart_; }
  FakeDeepLinks& fake_deep_links() { return deep_links_; }
  FakeDialogs& fake_dialogs() { return dialogs_; }
  FakeNotifications& fake_notifications() { return notifications_; }
  FakeRuntime& fake_runtime() { return runtime_; }
  // Replaces the queued fake run time, e.g. with a real thread pool.
  void use_runtime(std::shared_ptr<platform::AsyncRuntime> runtime) { custom_runtime_ = std::move(runtime); }
  void set_updater_factory(std::function<platform::Result<std::unique_ptr<platform::Updater>>()> factory);
  const std::filesystem::path& home() const { return home_; }
  std::optional<int> exit_code() const;
  int restarts() const;
  std::size_t listeners(const std::string& event) const;
  bool fail_create_window = false;
  bool fail_config_dir = false;

  // The page bridge: the access check, then the command hook, then the shell's own not-found answer.
  void set_command_hook(platform::CommandHook hook) { command_hook_ = std::move(hook); }
  platform::Result<nlohmann::json> invoke(const std::string& command, nlohmann::json args,
                                          const platform::CallerOrigin& origin,
                                          const std::string& window_label = "main");

  // Events of the web view of `label`, delivered as the platform delivers them.
  bool navigate_request(const std::string& label, const support::Url& url);
  void new_window_request(const std::string& label, const support::Url& url);
  void title_change(const std::string& label, const std::string& title);
  platform::PermissionAnswer media_request(const std::string& label, platform::MediaCaptureKind kind);
  bool download(const std::string& label, platform::DownloadEvent event);
  // A close request for window `label` through the window-event hook; true when it was refused.
  bool close_request(const std::string& label, const platform::WindowEventHook& hook);

 private:
  explicit FakeShell(FakeOptions options);

  platform::ShellConfig config_;
  std::vector<std::string> args_;
  platform::Result<std::string> exe_;
  std::thread::id main_thread_;
  std::filesystem::path home_;
  OpLog log_;
  std::shared_ptr<FakeUi> ui_;
  FakeMenus menus_;
  FakeOpener opener_;
  FakeAutostart autostart_;
  FakeDeepLinks deep_links_;
  FakeDialogs dialogs_;
  FakeNotifications notifications_;
  FakeRuntime runtime_;
  std::shared_ptr<platform::AsyncRuntime> custom_runtime_;
  std::function<platform::Result<std::unique_ptr<platform::Updater>>()> updater_factory_;
  platform::CommandHook command_hook_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::multimap<std::string, std::function<void(const std::string&)>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::optional<int> exit_code_;
  int restarts_ = 0;
};

// A builder over FakeShell: records registrations and hooks; build() makes the shell.
class FakeBuilder : public platform::Builder {
 public:
  explicit FakeBuilder(FakeOptions options = {}) : options_(std::move(options)) {}
  void register_plugin(platform::PluginSpec plugin) override;
  void on_command(platform::CommandHook hook) override;
  void on_setup(platform::StartupHook hook) override;
  void on_window_event(platform::WindowEventHook hook) override;
  platform::Result<platform::AppHandle> build(platform::ShellConfig config) override;
  // Runs the set-up hook once and returns its error as exit status 1, else 0; run events are not delivered.
  int run(platform::AppHandle app, platform::RunEventHook on_run_event) override;

  std::vector<platform::PluginSpec> plugins;
  std::vector<std::string> order;  // "plugin:single-instance", "command", "setup", "window-event", "build", "run"
  platform::CommandHook command_hook;
  platform::StartupHook setup_hook;
  platform::WindowEventHook window_event_hook;
  platform::RunEventHook run_event_hook;
  std::shared_ptr<FakeShell> shell;
  std::optional<platform::Error> fail_build;

 private:
  FakeOptions options_;
};

}  // namespace velmora::fakes
