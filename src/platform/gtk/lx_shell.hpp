/*
 * Declares the classes that carry out the platform interfaces on Linux, with LxShell at the
 * centre. The shell owns the UI-thread helper, the windows and the services; windows, menus,
 * dialogs, the opener and notifications keep a plain reference back to it and must not outlive it.
 * LxBuilder calls start once to set up plug-ins and then run, which blocks in the main loop.
 * Toolkit work belongs on the thread that made LxUiThread, and other threads reach it through
 * post. The window list and the event listeners have a mutex each, as they may be used from
 * several threads.
 */
#pragma once
// The Linux desktop shell: the GTK 3 main loop, WebKitGTK windows and the freedesktop services behind the
// platform interfaces. Internal to this folder.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/lx_gobject.hpp"
#include "platform/gtk/lx_rules.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/shell.hpp"

namespace velmora::platform::lx {

class LxShell;

// Takes the thread that constructs it for the UI thread, so the shell has to be made on the thread
// that will run the main loop. post queues work there until mark_ended is called; after that tasks
// are refused.
class LxUiThread final : public UiThread {
 public:
  LxUiThread() : main_thread_(std::this_thread::get_id()) {}
  bool is_ui_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> task) override;
  // One way: nothing sets the flag back, so a shell whose loop has ended does not take tasks
  // again.
  void mark_ended() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  std::thread::id main_thread_;
  // Atomic because worker threads read it in post while the UI thread sets it.
  std::atomic<bool> ended_{false};
};

// --- the window and its web view --------------------------------------------------------------------

class LxWindow final : public Window {
 public:
  LxWindow(std::string label, std::shared_ptr<UiThread> ui, LxShell& shell, WebViewHooks hooks);
  ~LxWindow() override;

  // Makes the widgets; called once the window is owned by a shared pointer.
  Status build(const WindowSpec& spec);
  GtkWindow* gtk_window() const { return window_; }
  // Null until the view is made, so a caller that walks the window list has to check it.
  WebKitWebView* web_view() const { return view_; }
  const WebViewHooks& hooks() const { return hooks_; }
  // A null window_ is the sign for destroyed, and it is null before build too. LxShell::get_window
  // therefore passes over a window whose toplevel has not been made yet.
  bool destroyed() const { return window_ == nullptr; }
  void destroy();
  void set_menu_bar(GtkWidget* bar);
  GtkAccelGroup* accelerators() const { return accelerators_.get(); }

  // Together with restore this is the round trip for the state file: the shell stores what
  // saved_state returns under the window's label and hands it to restore when a window with that
  // label is made again.
  SavedWindow saved_state() const;
  void restore(const SavedWindow& state);

  // Toolkit callbacks (UI thread).
  void on_close_request();
  void on_window_state(GdkEventWindowState* event);
  void on_configure(GdkEventConfigure* event);
  void on_focus(bool in);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  gboolean on_permission(WebKitPermissionRequest* request);
  void on_new_window_request(const std::string& target);
  void on_load_changed(WebKitLoadEvent event);
  void on_title();

 protected:
  Status show_impl() override;
  Status hide_impl() override;
  Status unminimize_impl() override;
  Status set_focus_impl() override;
  Status set_fullscreen_impl(bool on) override;
  Result<bool> is_fullscreen_impl() override;
  Status set_badge_count_impl(std::optional<std::int64_t> count) override;
  Status set_content_protected_impl(bool on) override;
  Status navigate_impl(const support::Url& url) override;
  Status eval_impl(const std::string& script) override;
  Status set_zoom_impl(double factor) override;
  Result<support::Url> url_impl() override;

 private:
  std::shared_ptr<LxWindow> self();

  // A plain reference: the shell has to outlive the window.
  LxShell& shell_;
  WebViewHooks hooks_;
  GtkWindow* window_ = nullptr;  // held by GTK's list of toplevels until destroy()
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool fullscreen_ = false, maximized_ = false, iconified_ = false, content_protected_ = false;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  // Each window has its own group, which install_menu_bars passes to the menu bar made for it, so
  // shortcuts act in the window they belong to.
  GObjectPtr<GtkAccelGroup> accelerators_;
  GObjectPtr<GtkCssProvider> css_;
};

// --- menus and the tray -----------------------------------------------------------------------------

enum class StandardAction { none, close_window, quit, cut, copy, paste, select_all, toggle_fullscreen, minimize };

// One logical menu entry that may be shown by several widgets at once. It has to be held by a
// shared_ptr for shared_from_this to work, and the shell must outlive it.
class LxMenuItem final : public MenuItem, public std::enable_shared_from_this<LxMenuItem> {
 public:
  LxMenuItem(LxShell& shell, std::string id, std::string text, bool enabled, bool check, bool checked,
             std::optional<std::string> accelerator, StandardAction action = StandardAction::none);
  ~LxMenuItem() override;
  const std::string& id() const override { return id_; }
  Status set_checked(bool checked) override;

  // A new widget for this item: one item may sit in several menus (each window's bar, the tray).
  GtkWidget* make_widget(GtkAccelGroup* accelerators);
  StandardAction action() const { return action_; }
  void activated(GtkWidget* widget);

 private:
  LxShell& shell_;
  std::string id_, text_;
  bool enabled_, check_, checked_;
  std::optional<std::string> accelerator_;
  StandardAction action_;
  // Raw pointers without a reference: GTK owns the widgets, so an entry left behind after its
  // widget is destroyed would dangle.
  std::vector<GtkWidget*> widgets_;  // weak; each is removed when destroyed
  bool syncing_ = false;
};

// Keeps the menu description apart from its widgets: one MenuBar is stored, and make_menu_bar
// builds a fresh widget from it for each window. LxShell::install_menu_bars puts these widgets in
// place.
class LxMenus final : public Menus {
 public:
  explicit LxMenus(LxShell& shell) : shell_(shell) {}
  ~LxMenus() override;
  Result<MenuItemRef> new_item(std::string id, std::string text, bool enabled,
                               std::optional<std::string> accelerator) override;
  Result<MenuItemRef> new_check_item(std::string id, std::string text, bool enabled, bool checked,
                                     std::optional<std::string> accelerator) override;
  Result<MenuBar> default_menu_bar() override;
  Status set_app_menu(MenuBar bar) override;
  void add_menu_event_handler(MenuEventHandler handler) override;
  Status create_tray(TraySpec spec) override;

  // The menu bar widget for a window; null when no application menu is set.
  GtkWidget* make_menu_bar(GtkAccelGroup* accelerators);
  // Every handler gets every event.
  void dispatch(const std::string& id);

 private:
  LxShell& shell_;
  std::optional<MenuBar> bar_;
  std::mutex handlers_mutex_;
  std::vector<MenuEventHandler> handlers_;
  // Holding the references here keeps the tray objects and their menus alive as long as LxMenus.
  std::vector<GObjectPtr<GObject>> trays_;
  std::vector<GObjectPtr<GtkWidget>> tray_menus_;
};

GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators);

// --- services ---------------------------------------------------------------------------------------

class LxDialogs final : public Dialogs {
 public:
  explicit LxDialogs(LxShell& shell) : shell_(shell) {}
  Status show(MessageDialogSpec spec, std::function<void(DialogAnswer)> on_answer) override;

 private:
  LxShell& shell_;
};

class LxOpener final : public Opener {
 public:
  explicit LxOpener(LxShell& shell) : shell_(shell) {}
  Status open_url(const std::string& url) override;
  Status reveal(const std::filesystem::path& path) override;

 private:
  LxShell& shell_;
};

// Works on one autostart entry, whose path LxShell::start puts in the "autostart" folder under the
// user's configuration folder. The program path and arguments are fixed when the object is made.
class LxAutostart final : public Autostart {
 public:
  LxAutostart(std::filesystem::path entry, std::string name, std::filesystem::path program,
              std::vector<std::string> args)
      : entry_(std::move(entry)), name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// Stands in until an AutostartPlugin is set up, so LxShell::autostart() has an object to return
// and callers get an error instead of a null pointer. It also stays when the executable or the
// configuration folder is unknown.
class UnregisteredAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override { return fail("autostart is not registered", ErrorCode::unavailable); }
  Status enable() override { return fail("autostart is not registered", ErrorCode::unavailable); }
  Status disable() override { return fail("autostart is not registered", ErrorCode::unavailable); }
};

// Holds a fixed list given at construction and does not change afterwards. The shell starts with
// an empty one and replaces it when a DeepLinkPlugin is listed.
class LxDeepLinks final : public DeepLinks {
 public:
  explicit LxDeepLinks(std::vector<std::string> links) : links_(std::move(links)) {}
  Result<std::optional<std::vector<std::string>>> current() override {
    // No links gives an empty optional, not an empty list, so a caller can tell that the program
    // was not started by a link.
    if (links_.empty()) return std::optional<std::vector<std::string>>{};
    return std::optional<std::vector<std::string>>{links_};
  }

 private:
  std::vector<std::string> links_;
};

class LxNotifications final : public NotificationCenter {
 public:
  explicit LxNotifications(LxShell& shell) : shell_(shell) {}
  ~LxNotifications() override;
  void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override;
  void request_authorization(unsigned options,
                             std::function<void(bool granted, std::optional<NotificationError>)> done) override;
  void add(NotificationRequest request, std::function<void(std::optional<NotificationError>)> done) override;

  struct Pending;
  // Called by the shell while its bus connection is still there.
  void unsubscribe();

 private:
  void subscribe();                               // UI thread
  void notify(std::shared_ptr<Pending> pending);  // UI thread
  void on_action(std::uint32_t id, const std::string& action);
  void on_closed(std::uint32_t id);
  // Static so that it fits GDBus's plain C callback; the object comes back through the last
  // argument.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer self);

  LxShell& shell_;
  std::mutex mutex_;
  std::shared_ptr<NotificationDelegate> delegate_;
  std::map<std::uint32_t, std::string> identifiers_;  // the server's id to ours
  std::optional<bool> body_markup_;
  // GDBus subscription ids are not 0, so 0 can stand for "not subscribed".
  guint subscription_ = 0;
  unsigned last_presentation_ = 0;
};

// --- the shell --------------------------------------------------------------------------------------

class LxShell final : public Shell, public std::enable_shared_from_this<LxShell> {
 public:
  LxShell(ShellConfig config, std::vector<std::string> args);
  ~LxShell() override;

  WindowRef get_window(std::string_view label) override;
  Result<WindowRef> create_window(WindowSpec spec) override;
  bool is_main_thread() const override { return ui_->is_ui_thread(); }
  bool run_on_main_thread(std::function<void()> task) override;
  void exit(int code) override;
  // Does not return on any thread: the UI thread relaunches the process directly, and another
  // thread asks the loop to end and then sleeps.
  [[noreturn]] void restart() override;
  Result<std::filesystem::path> app_config_dir() override;
  const ShellConfig& config() const override { return config_; }
  AppPages app_pages() const override { return {kAppScheme, std::nullopt, kAppOrigin}; }
  std::uint64_t listen(std::string event, std::function<void(const std::string& payload)> handler) override;
  void emit(const std::string& event, const std::string& payload) override;
  // Valid until the destructor, which lets go of the pool without joining it.
  AsyncRuntime& runtime() override { return *runtime_; }
  Menus& menus() override { return menus_; }
  Opener& opener() override { return opener_; }
  Autostart& autostart() override { return *autostart_; }
  // Dereferenced without a check: the constructor sets the pointer, and start replaces it with
  // another object but does not clear it.
  DeepLinks& deep_links() override { return *deep_links_; }
  Dialogs& dialogs() override { return dialogs_; }
  NotificationCenter& notifications() override { return notifications_; }
  Result<std::unique_ptr<Updater>> make_updater() override;
  std::vector<std::string> args() const override { return args_; }
  Result<std::string> current_exe() const override;
  Result<Image> decode_png(std::span<const std::uint8_t> png) const override;

  // --- for the builder, the windows and the services ---
  Status start(const std::vector<PluginSpec>& plugins, CommandHook command_hook,
               std::vector<WindowEventHook> window_hooks);
  int run(StartupHook setup, RunEventHook on_run_event);
  std::shared_ptr<LxUiThread> ui() const { return ui_; }
  // Gives out a shared reference, so whoever keeps the handle keeps the shell alive.
  AppHandle handle() { return AppHandle(shared_from_this()); }
  GDBusConnection* session_bus();  // UI thread; null without a bus
  GtkAccelGroup* accelerators() const { return accelerators_.get(); }
  LxMenus& lx_menus() { return menus_; }
  std::shared_ptr<LxWindow> window_of(WebKitWebView* view);
  std::vector<std::shared_ptr<LxWindow>> windows();
  void report_window_event(const std::shared_ptr<LxWindow>& window, WindowEventKind kind,
                           CloseRequest* close = nullptr);
  void window_destroyed(LxWindow* window);
  void install_menu_bars();
  void on_bridge_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_download_started(WebKitDownload* download);
  void serve_app_page(WebKitURISchemeRequest* request);
  WebKitWebContext* web_context();
  WebKitUserContentManager* new_content_manager();
  std::filesystem::path runtime_file_dir();

 private:
  void save_window_states();
  void quit_loop(int code);
  [[noreturn]] void relaunch_now();

  ShellConfig config_;
  // Shared, because bridge responders and windows hold it too and may ask for the UI thread later
  // than the shell's own calls.
  std::shared_ptr<LxUiThread> ui_;
  std::vector<std::string> args_;
  Result<std::string> exe_;  // read at start: an update swaps the bundle under the running program
  std::unique_ptr<AsyncRuntime> runtime_;
  // The services are built with *this before the members further down exist. Their constructors
  // may store the reference but must not use the shell yet.
  LxMenus menus_;
  LxOpener opener_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<DeepLinks> deep_links_;
  LxDialogs dialogs_;
  LxNotifications notifications_;

  CommandHook command_hook_;
  std::vector<WindowEventHook> window_hooks_;
  // Set only in the primary instance. relaunch_now resets it before the new process starts, so
  // that the new one can take its place.
  std::unique_ptr<posix::SingleInstance> instance_;
  std::optional<WindowStatePlugin> window_state_;
  // Holds the records read from the state file together with those of the windows made since, by
  // label. It is written back whole.
  SavedWindows saved_;
  std::filesystem::path state_file_;

  // Guards windows_. It is not recursive, so hooks and window methods that may call back into the
  // shell are run after it has been released.
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<LxWindow>> windows_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GtkAccelGroup> accelerators_;
  GObjectPtr<GDBusConnection> bus_;
  // Tells "not tried yet" from "tried and failed", since bus_ is null in both cases.
  bool bus_tried_ = false;
  // Made at random once per shell. The injected script and the message parser have to use the same
  // value, so it must not change while pages are open.
  std::string bridge_key_;

  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
  // Set by the first request to end; later requests see it and return, which keeps the first exit
  // code.
  std::atomic<bool> quitting_{false};
  // Written and read on the UI thread alone, in the set-up callback and after the loop, so it
  // needs no atomic.
  bool setup_failed_ = false;
  RunEventHook on_run_event_;

  std::mutex events_mutex_;
  std::uint64_t next_listener_ = 1;
  // A multimap, so one event can have several handlers; equal keys keep the order of insertion,
  // which is the order emit calls them in. The number beside each handler is the id that listen
  // returned.
  std::multimap<std::string, std::pair<std::uint64_t, std::function<void(const std::string&)>>> listeners_;
};

}  // namespace velmora::platform::lx
