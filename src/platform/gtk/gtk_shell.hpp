/*
 * Declares a shell object that owns the windows, the menus and the desktop services, together with
 * the types it owns. The windows, menus, dialogs, opener and notifications keep a plain reference
 * back to the shell, so none of them may be used after it is gone. Toolkit events enter through a
 * window, which passes them to the shell or to its own web view hooks. A window is made in two
 * steps: the constructor stores its arguments, and build() creates the widgets once a shared
 * pointer owns the object.
 */
#pragma once
// The Linux desktop shell: GTK 3 main loop, WebKitGTK windows and the freedesktop services behind the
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

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/posix/window_state.hpp"
#include "platform/shell.hpp"

namespace velmora::platform::gtk {

class GtkShell;

class GtkUiThread final : public UiThread {
 public:
  // The constructing thread becomes the UI thread for good, since nothing here changes
  // main_thread_ later. Create this object on the thread that will run the main loop.
  GtkUiThread() : main_thread_(std::this_thread::get_id()) {}
  bool is_ui_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> task) override;
  void mark_ended() { ended_ = true; }

 private:
  std::thread::id main_thread_;
  // Atomic, so that one thread may set the flag while another reads it without a lock.
  std::atomic<bool> ended_{false};
};

// The window's web view and everything wired to it.
class GtkWebWindow final : public Window {
 public:
  // Creates no widgets: window_, view_ and box_ stay null until build() has run.
  GtkWebWindow(std::string label, std::shared_ptr<UiThread> ui, GtkShell& shell, WebViewHooks hooks);
  ~GtkWebWindow() override;

  // Null before build() and again after the window is destroyed, so callers must check it. The
  // same holds for web_view().
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const WebViewHooks& hooks() const { return hooks_; }
  // Replaces the menu bar at the top of the window.
  void install_menu_bar(GtkWidget* bar);
  // Removes the window for good (the close was not refused).
  void destroy();
  // Also true before build(), because window_ starts out null.
  bool destroyed() const { return window_ == nullptr; }

  // What the window-state record needs, kept up to date from the toolkit's events.
  posix::SavedWindowState current_state() const;
  // With restore_position false the size and the flags are applied, but the placement chosen in
  // build() stays.
  void apply_saved_state(const posix::SavedWindowState& state, bool restore_position);

  // Set-up by the shell once the object is owned by a shared pointer.
  void build(const WindowSpec& spec, WebKitWebContext* context, const std::string& bridge_script);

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
  // The signal handlers are static functions of this struct, and they write the private pointers,
  // flags and geometry directly.
  friend struct WindowCallbacks;
  GtkShell& shell_;
  WebViewHooks hooks_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroy()
  // box_, menu_bar_ and view_ are borrowed pointers into the widget tree under window_. The
  // "destroy" signal sets them to null together with window_, so none of them dangles.
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // An own reference, unlike the widget pointers: the manager can outlive the view, which is why
  // its handlers are disconnected separately.
  GObjectPtr<WebKitUserContentManager> content_;
  // fullscreen_ and maximized_ follow the toolkit's window-state events and not the requests, so
  // they show what the window manager really did.
  bool fullscreen_ = false, maximized_ = false, content_protected_ = false;
  // The geometry last seen while the window was neither maximized nor fullscreen. A 1200 by 800
  // window that is maximized keeps 1200 and 800 here, so it has a size to go back to.
  int normal_width_ = 0, normal_height_ = 0, x_ = 0, y_ = 0;
};

// --- menus and the tray ----------------------------------------------------------------------------

enum class StandardAction { none, close_window, quit, cut, copy, paste, select_all, toggle_fullscreen, minimize };

// One logical item that can have several widgets, because a GTK widget can have only one parent
// while the item may appear in several menus.
class GtkMenuItemImpl final : public MenuItem {
 public:
  GtkMenuItemImpl(GtkShell& shell, std::string id, std::string text, bool enabled, bool check, bool checked,
                  std::optional<std::string> accelerator, StandardAction action = StandardAction::none);
  ~GtkMenuItemImpl() override;
  const std::string& id() const override { return id_; }
  Status set_checked(bool checked) override;

  // A new toolkit widget for this item; an item may sit in several menus (menu bar of each window, tray).
  GtkWidget* make_widget(GtkAccelGroup* accelerators);
  StandardAction action() const { return action_; }

 private:
  // Static because GTK calls a plain function pointer; the item itself arrives through the user
  // data argument.
  static void on_activate(GtkMenuItem* widget, gpointer self);
  GtkShell& shell_;
  std::string id_, text_;
  bool enabled_, check_, checked_;
  std::optional<std::string> accelerator_;
  StandardAction action_;
  std::vector<GtkWidget*> widgets_;  // weak: each clears itself when destroyed
};

class GtkMenus final : public Menus {
 public:
  // Only binds the reference, so it can run while the shell that owns this object is still being
  // constructed.
  explicit GtkMenus(GtkShell& shell) : shell_(shell) {}
  ~GtkMenus() override;
  Result<MenuItemRef> new_item(std::string id, std::string text, bool enabled,
                               std::optional<std::string> accelerator) override;
  Result<MenuItemRef> new_check_item(std::string id, std::string text, bool enabled, bool checked,
                                     std::optional<std::string> accelerator) override;
  Result<MenuBar> default_menu_bar() override;
  Status set_app_menu(MenuBar bar) override;
  void add_menu_event_handler(MenuEventHandler handler) override;
  Status create_tray(TraySpec spec) override;

  // A menu bar widget for one window; null when no application menu is set.
  GtkWidget* make_menu_bar(GtkAccelGroup* accelerators);
  void dispatch(const std::string& id);

 private:
  GtkShell& shell_;
  // Empty until an application menu is set. make_menu_bar() then gives null, which
  // GtkWebWindow::install_menu_bar() accepts as "no bar".
  std::optional<MenuBar> bar_;
  std::mutex handlers_mutex_;
  std::vector<MenuEventHandler> handlers_;
  std::vector<GObjectPtr<GObject>> trays_;
  std::vector<std::string> tray_icon_files_;
};

// Builds the toolkit menu for a list of entries.
GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators);

// "CmdOrCtrl+Shift+R" to the toolkit's key and modifiers; false when it does not parse.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& modifiers);

// --- services ---------------------------------------------------------------------------------------

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkShell& shell) : shell_(shell) {}
  Status show(MessageDialogSpec spec, std::function<void(DialogAnswer)> on_answer) override;

 private:
  GtkShell& shell_;
};

class GtkOpener final : public Opener {
 public:
  explicit GtkOpener(GtkShell& shell) : shell_(shell) {}
  Status open_url(const std::string& url) override;
  Status reveal(const std::filesystem::path& path) override;

 private:
  GtkShell& shell_;
};

// The list is fixed at construction; nothing in this class adds links later.
class ArgsDeepLinks final : public DeepLinks {
 public:
  explicit ArgsDeepLinks(std::vector<std::string> links) : links_(std::move(links)) {}
  Result<std::optional<std::vector<std::string>>> current() override;

 private:
  std::vector<std::string> links_;
};

// Has to be owned by a shared pointer before shared_from_this() is used, which is how the shell's
// notifications_ member holds it.
class DbusNotifications final : public NotificationCenter, public std::enable_shared_from_this<DbusNotifications> {
 public:
  explicit DbusNotifications(GtkShell& shell) : shell_(shell) {}
  ~DbusNotifications() override;
  void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override;
  void request_authorization(unsigned options,
                             std::function<void(bool granted, std::optional<NotificationError>)> done) override;
  void add(NotificationRequest request, std::function<void(std::optional<NotificationError>)> done) override;

 private:
  struct Pending;
  void subscribe();  // UI thread
  void post_notify(std::shared_ptr<Pending> pending);
  // A C callback for GDBus, hence static; the object comes back through the last argument.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer self);

  GtkShell& shell_;
  std::mutex mutex_;
  std::shared_ptr<NotificationDelegate> delegate_;
  // Signals from the notification server carry only its own number, so this map is needed to get
  // back to the identifier the application used.
  std::map<std::uint32_t, std::string> identifiers_;  // server id to ours
  // Three states: empty means not known yet, which is different from a known false.
  std::optional<bool> body_markup_;
  // Zero means not subscribed, as GDBus never hands out 0 as a subscription id.
  guint subscription_ = 0;
  // A subscription id means something only on the connection that issued it, so that connection is
  // kept next to the id.
  GObjectPtr<GDBusConnection> subscribed_bus_;
  unsigned last_presentation_options_ = 0;
};

// Answers each call with ErrorCode::unavailable. It lets the shell return a valid Autostart
// reference, where callers get an ordinary error and need no null check.
class DisabledAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override { return fail("autostart is not registered", ErrorCode::unavailable); }
  Status enable() override { return fail("autostart is not registered", ErrorCode::unavailable); }
  Status disable() override { return fail("autostart is not registered", ErrorCode::unavailable); }
};

// --- the shell --------------------------------------------------------------------------------------

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;

  WindowRef get_window(std::string_view label) override;
  Result<WindowRef> create_window(WindowSpec spec) override;
  bool is_main_thread() const override { return ui_->is_ui_thread(); }
  bool run_on_main_thread(std::function<void()> task) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  Result<std::filesystem::path> app_config_dir() override;
  const ShellConfig& config() const override { return config_; }
  AppPages app_pages() const override;
  std::uint64_t listen(std::string event, std::function<void(const std::string& payload)> handler) override;
  void emit(const std::string& event, const std::string& payload) override;
  // runtime(), autostart(), deep_links() and notifications() dereference an owning pointer, so
  // each pointer must be filled before its first use.
  AsyncRuntime& runtime() override { return *runtime_; }
  Menus& menus() override { return menus_; }
  Opener& opener() override { return opener_; }
  Autostart& autostart() override { return *autostart_; }
  DeepLinks& deep_links() override { return *deep_links_; }
  Dialogs& dialogs() override { return dialogs_; }
  NotificationCenter& notifications() override { return *notifications_; }
  Result<std::unique_ptr<Updater>> make_updater() override;
  // Returns a copy, so the caller can keep or change the list without touching the shell's own.
  std::vector<std::string> args() const override { return args_; }
  Result<std::string> current_exe() const override;
  Result<Image> decode_png(std::span<const std::uint8_t> png) const override;

  // --- for the builder and the windows (UI thread unless said otherwise) ---
  Status start(std::vector<PluginSpec> plugins, CommandHook command_hook, std::vector<WindowEventHook> window_hooks);
  int run(StartupHook setup, RunEventHook on_run_event);
  const std::string& exe_path() const { return exe_; }
  std::shared_ptr<GtkUiThread> ui() const { return ui_; }
  // Needs the shell to be owned by a shared pointer already; shared_from_this() throws otherwise,
  // so this cannot be used in the constructor.
  AppHandle handle() { return AppHandle(shared_from_this()); }
  // The session bus, or null when there is none. Any thread.
  GObjectPtr<GDBusConnection> session_bus();
  // One group serves all windows: GtkWebWindow::build() adds it to each window it creates, and
  // passes it on when the menu bar is made.
  GtkAccelGroup* accelerators() const { return accelerators_.get(); }
  GtkMenus& gtk_menus() { return menus_; }
  std::shared_ptr<GtkWebWindow> window_of(WebKitWebView* view);
  std::vector<std::shared_ptr<GtkWebWindow>> windows();
  void report_window_event(const std::shared_ptr<GtkWebWindow>& window, WindowEventKind kind);
  // Called from the window's "delete-event" handler, which refuses the toolkit's own close. The
  // window therefore stays open until destroy() is called on it.
  void window_close_requested(const std::shared_ptr<GtkWebWindow>& window);
  void install_menu_bars();
  // The calling signal handler returns at once and reports the message as handled. An answer sent
  // later needs its own reference on reply.
  void on_bridge_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_download_started(WebKitDownload* download);
  const std::string& tray_icon_dir();

 private:
  WebKitWebContext* web_context();
  void save_window_states();
  [[noreturn]] void relaunch_now();

  ShellConfig config_;
  // Shared because each window also keeps a pointer to it.
  std::shared_ptr<GtkUiThread> ui_;
  std::vector<std::string> args_;
  std::string exe_;
  RunEventHook on_run_event_;
  std::unique_ptr<AsyncRuntime> runtime_;
  // The services held by value are declared before windows_. Members are destroyed in reverse
  // order, so windows still in the list go first, while the menus, config_ and ui_ they may reach
  // still exist.
  GtkMenus menus_;
  GtkOpener opener_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<DeepLinks> deep_links_;
  GtkDialogs dialogs_;
  std::shared_ptr<DbusNotifications> notifications_;

  CommandHook command_hook_;
  std::vector<WindowEventHook> window_hooks_;
  std::unique_ptr<posix::SingleInstance> instance_;
  std::optional<WindowStatePlugin> window_state_;
  posix::SavedWindowStates saved_states_;
  std::filesystem::path window_state_file_;

  // Mutable so that const methods can take the lock too.
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GtkAccelGroup> accelerators_;
  // Held for the whole run: GIO keeps the shared session connection only while someone holds it, and the
  // notification signal subscription lives on it.
  GObjectPtr<GDBusConnection> bus_;
  std::string bridge_key_;
  std::string bridge_script_;
  std::string tray_icon_dir_;

  GMainLoop* loop_ = nullptr;
  // These three are atomic so that they can be set from one thread and read from another without a
  // lock.
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
  std::atomic<bool> exiting_{false};

  std::mutex events_mutex_;
  std::uint64_t next_listener_ = 1;
  // A multimap because one event name can have several listeners; the number in the pair tells
  // them apart.
  std::multimap<std::string, std::pair<std::uint64_t, std::function<void(const std::string&)>>> listeners_;
};

// The bridge script defined before any page script: window.__velmoraBridge.invoke(cmd, args) -> Promise.
std::string bridge_script(const std::string& handler_name, const std::string& key);
// build() uses this name twice, as the detail of the message signal and as the registered handler.
// The two must agree, or messages from the page reach no handler.
inline constexpr const char* kBridgeHandler = "velmoraBridge";
inline constexpr const char* kAppScheme = "velmora";

}  // namespace velmora::platform::gtk
