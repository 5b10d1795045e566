// The shell: main loop, builder, plug-ins, the web context with the app-page scheme, the bridge and downloads.
#include "platform/gtk/lx_shell.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/gtk/lx_compat.hpp"
#include "platform/posix/http_updater.hpp"
#include "platform/posix/relaunch.hpp"
#include "platform/posix/runtime.hpp"

namespace velmora::platform::lx {

namespace {

// Carries one posted closure through GLib's untyped gpointer. LxUiThread::post allocates it,
// run_task calls it and free_task deletes it, so GLib is in charge of its lifetime once the source
// has taken it.
struct Task {
  std::function<void()> run;
};

// G_SOURCE_REMOVE makes the source fire once. The task is not deleted here: GLib calls free_task
// when it drops the source, which also covers a source that goes away without having run. An empty
// function is skipped, since calling it would throw.
gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (task->run) task->run();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

// The kernel gives the arguments as one block with a zero byte after each, and Builder::build
// receives no argv, so args_ comes from here. For the seven bytes "app", NUL, "-v", NUL the ends
// are found at 3 and 6, start moves 0, 4, 7 and the loop stops. An empty argument stays in the
// list as an empty string; an unreadable file gives an empty list.
std::vector<std::string> read_cmdline() {
  std::vector<std::string> args;
  auto bytes = read_small_file("/proc/self/cmdline", 16 * 1024 * 1024);
  if (!bytes) return args;
  std::size_t start = 0;
  while (start < bytes->size()) {
    auto end = bytes->find('\0', start);
    // Without a closing zero byte the rest of the block is the last argument; start then becomes
    // size + 1 and the loop ends.
    if (end == std::string::npos) end = bytes->size();
    args.push_back(bytes->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The error becomes part of the Result kept in exe_, so a failure does not stop the constructor
// but reaches whoever asks current_exe() later.
Result<std::string> read_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the executable's path is unknown: " + ec.message(), ErrorCode::unavailable);
  return path.string();
}

// Goes by the end of the key and takes the first match. For "data.json" the last three characters
// are "son", so ".js" does not match and ".json" does. Case counts: "A.PNG" falls through to the
// generic type.
std::string content_type_of(const std::string& key) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : types) {
    std::string_view e(ext);
    // The length test comes first because key.size() - e.size() is unsigned and would wrap round
    // for a key shorter than the extension.
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

// The bridge's answer channel, held until the responder settles.
struct ReplyHandle {
  // Owns one reference, taken in the constructor and given back in the destructor. Copying is
  // deleted because a second handle would give the same reference back twice; the code shares the
  // handle through a shared_ptr instead.
  WebKitScriptMessageReply* reply;
  // The answer may come long after the signal handler has returned, and jsc_value_new_string needs
  // a live context to make its value in.
  GObjectPtr<JSCContext> context;
  explicit ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::retain(c)) {}
  ~ReplyHandle() { webkit_script_message_reply_unref(reply); }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // A success reaches the page as a string holding compact JSON text, not as an object. A failure
  // carries the error's message and rejects the page's promise.
  void send(const Result<nlohmann::json>& answer) {
    if (answer) {
      // By default dump throws on invalid UTF-8; the replace handler puts a replacement character
      // there instead. Control characters, the zero character among them, come out escaped, so
      // c_str() does not cut the text short.
      auto text = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, answer.error().message.c_str());
    }
  }
};

// Per download: the URL it was asked for and whether it failed, so that "finished" is reported once.
struct DownloadState {
  // Weak because WebKit decides how long the download lives; the handlers lock it and back out
  // when the shell is gone.
  std::weak_ptr<LxShell> shell;
  std::string url;
  // Set by the "failed" handler and read by the "finished" one, which reports the success as its
  // opposite.
  bool failed = false;
  bool reported = false;
};

}  // namespace

// --- UI thread --------------------------------------------------------------------------------------

bool LxUiThread::post(std::function<void()> task) {
  // Once the loop has ended nothing would dispatch the source, so the task is refused and the
  // caller learns it from the false.
  if (ended_) return false;
  // An idle source on the default context, never g_main_context_invoke from here: before the loop runs, that
  // would run the task at once on the calling thread.
  GSource* source = g_idle_source_new();
  // An idle source starts at the low idle priority, behind GTK's redrawing. At G_PRIORITY_DEFAULT
  // the tasks are not held up by drawing.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task{std::move(task)}, free_task);
  g_source_attach(source, nullptr);
  // Attaching gave the context its own reference; this drops the one from g_idle_source_new.
  g_source_unref(source);
  // The loop may have ended between the first check and the attach. The second look turns that
  // into false, which then means the task may stay unrun.
  return !ended_;
}

// --- the shell --------------------------------------------------------------------------------------

LxShell::LxShell(ShellConfig config, std::vector<std::string> args)
    : config_(std::move(config)),
      ui_(std::make_shared<LxUiThread>()),
      args_(std::move(args)),
      exe_(read_exe()),
      runtime_(std::make_unique<posix::ThreadPoolRuntime>()),
      menus_(*this),
      opener_(*this),
      autostart_(std::make_unique<UnregisteredAutostart>()),
      deep_links_(std::make_unique<LxDeepLinks>(std::vector<std::string>{})),
      dialogs_(*this),
      notifications_(*this),
      bridge_key_(random_hex(32)) {}

LxShell::~LxShell() {
  // Workers may be inside tasks that sleep for hours (the update schedule); joining them at exit would keep the
  // process from ending, so the run time is left to the process's end.
  (void)runtime_.release();
  // Members are destroyed in reverse order of declaration, so bus_ goes before notifications_. The
  // subscription has to be dropped here, in the destructor's body, while the connection still
  // exists.
  notifications_.unsubscribe();
  if (loop_) g_main_loop_unref(loop_);
}

// Sets the plug-ins up in the order of the list. The first failure ends the start with an error,
// and LxBuilder::build then discards the shell. The shell must already be held by a shared_ptr, or
// shared_from_this throws.
Status LxShell::start(const std::vector<PluginSpec>& plugins, CommandHook command_hook,
                      std::vector<WindowEventHook> window_hooks) {
  command_hook_ = std::move(command_hook);
  window_hooks_ = std::move(window_hooks);
  // The listener's closure is stored under instance_, which the shell owns; a strong reference
  // there would form a cycle and keep both alive.
  std::weak_ptr<LxShell> weak = shared_from_this();
  for (const auto& plugin : plugins) {
    if (const auto* single = std::get_if<SingleInstancePlugin>(&plugin)) {
      std::error_code ec;
      // The error_code overload does not throw when the working folder has been deleted; an empty
      // string is sent on in its place.
      auto cwd = std::filesystem::current_path(ec);
      auto acquired = posix::SingleInstance::acquire(config_.identifier, args_, ec ? std::string() : cwd.string());
      if (!acquired) return fail("single instance: " + acquired.error().message);
      switch (acquired->first) {
        case posix::SingleInstance::Outcome::forwarded:
          // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered
          // output has to be written out by hand first.
          std::fflush(nullptr);
          std::_Exit(0);
        // The start goes on without an instance_, and no listener is set up.
        case posix::SingleInstance::Outcome::disabled:
          break;
        case posix::SingleInstance::Outcome::primary: {
          instance_ = std::move(acquired->second);
          auto hook = single->on_second_instance;
          // The hook runs on the listener thread; the application moves to the UI thread itself.
          instance_->start_listening([weak, hook](std::vector<std::string> second_args, std::string second_cwd) {
            auto shell = weak.lock();
            if (shell && hook) hook(shell->handle(), std::move(second_args), std::move(second_cwd));
          });
          break;
        }
      }
      // GTK starts only in the instance that stays, so that a second start never needs a display.
      if (!gtk_init_check(nullptr, nullptr)) return fail("no display to open windows on", ErrorCode::unavailable);
    } else if (std::get_if<DeepLinkPlugin>(&plugin)) {
      // Takes the place of the empty LxDeepLinks made in the constructor. The links come from this
      // process's own arguments; those of a second start go to the single-instance hook.
      deep_links_ = std::make_unique<LxDeepLinks>(deep_links_in(args_));
    } else if (const auto* state = std::get_if<WindowStatePlugin>(&plugin)) {
      window_state_ = *state;
      auto dir = app_config_dir();
      if (dir) {
        // Set only when the configuration folder is known. Otherwise the path stays empty, and
        // save_window_states takes that as a sign to write nothing.
        state_file_ = *dir / state->filename;
        // When the file cannot be read saved_ stays empty, and create_window treats its windows as
        // new ones.
        if (auto text = read_small_file(state_file_)) saved_ = parse_saved_windows(*text);
      }
    } else if (const auto* autostart = std::get_if<AutostartPlugin>(&plugin)) {
      auto exe = current_exe();
      std::string name = autostart->app_name.value_or(config_.product_name);
      const char* config_home = g_get_user_config_dir();
      // Without a known executable or configuration folder the UnregisteredAutostart from the
      // constructor stays in place, and its calls fail with "unavailable" while the start itself
      // goes on.
      if (exe && config_home)
        autostart_ = std::make_unique<LxAutostart>(std::filesystem::path(config_home) / "autostart" / kDesktopEntry,
                                                   name, *exe, autostart->args);
    }
    // Opener, dialogs and the updater need no set-up of their own.
  }
  // Covers a list without a SingleInstancePlugin. Where GTK is initialised already, the call just
  // succeeds again.
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display to open windows on", ErrorCode::unavailable);
  accelerators_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  return {};
}

// Blocks until the loop quits, then winds down in a fixed order: refuse new tasks, save the window
// states, report the exit, relaunch if asked, destroy the windows, release the instance. Saving
// must come before destroying, because save_window_states passes over destroyed windows.
int LxShell::run(StartupHook setup, RunEventHook on_run_event) {
  on_run_event_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  auto self = shared_from_this();
  // The set-up hook runs at the loop's first iteration, before anything else queued.
  struct First {
    std::shared_ptr<LxShell> shell;
    StartupHook setup;
  };
  auto* first = new First{self, std::move(setup)};
  // GLib runs lower numbers first: G_PRIORITY_HIGH is -100 and the tasks from LxUiThread::post
  // have G_PRIORITY_DEFAULT, which is 0. The last argument frees First when the source is dropped.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<First*>(data);
        auto& shell = *f->shell;
        if (f->setup) {
          auto status = f->setup(shell.handle());
          if (!status) {
            std::fprintf(stderr, "Failed to setup app: %s\n", status.error().message.c_str());
            std::fflush(stderr);
            shell.exit_code_ = 1;
            // Set directly rather than through quit_loop, so no exit_requested event is sent. A
            // later exit() finds the flag set and cannot replace the exit code 1.
            shell.quitting_ = true;
            // Makes run return right after the loop, without saving window states or reporting an
            // exit for an application that did not come up.
            shell.setup_failed_ = true;
            g_main_loop_quit(shell.loop_);
            return G_SOURCE_REMOVE;
          }
        }
        // Sent after a successful set-up, or at once when there is no set-up hook.
        if (shell.on_run_event_) shell.on_run_event_(shell.handle(), RunEvent{RunEventKind::ready, false});
        return G_SOURCE_REMOVE;
      },
      first, [](gpointer data) { delete static_cast<First*>(data); });
  g_main_loop_run(loop_);
  // From here post refuses tasks, so workers that are still running learn that their work will not
  // reach the UI thread.
  ui_->mark_ended();
  int code = exit_code_;
  if (setup_failed_) return code;
  save_window_states();
  if (on_run_event_) on_run_event_(handle(), RunEvent{RunEventKind::exit, false});
  // Does not return: the two steps below belong to a plain exit, and relaunch_now releases the
  // instance itself.
  if (restart_) relaunch_now();
  // windows() hands out a copy, so entries may leave windows_ while this loop runs.
  for (auto& window : windows()) window->destroy();
  instance_.reset();
  return code;
}

// The exchange lets the first call win: after exit(1), an exit(2) changes nothing and the code
// stays 1. The hook hears exit_requested before the loop is told to stop, but nothing is read back
// from it, so it cannot refuse.
void LxShell::quit_loop(int code) {
  if (quitting_.exchange(true)) return;
  exit_code_ = code;
  if (on_run_event_) on_run_event_(handle(), RunEvent{RunEventKind::exit_requested, false});
  if (loop_) g_main_loop_quit(loop_);
}

void LxShell::exit(int code) {
  if (ui_->is_ui_thread()) {
    quit_loop(code);
    return;
  }
  auto self = shared_from_this();
  // Off the UI thread the call returns before the loop has quit. The captured self keeps the shell
  // alive until the task has run.
  ui_->post([self, code] { self->quit_loop(code); });
}

void LxShell::restart() {
  // Set before exit() is called, because run reads it on the UI thread once the loop has ended.
  restart_ = true;
  if (ui_->is_ui_thread()) {
    exit_code_ = 2147483647;
    quitting_ = true;
    // On the UI thread control does not go back to run, so the closing steps needed before a
    // relaunch are done here: refuse tasks, save the window states.
    ui_->mark_ended();
    save_window_states();
    relaunch_now();
  }
  exit(2147483647);
  // The loop's end relaunches the process; this thread has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void LxShell::relaunch_now() {
  // The path was read when the shell was made; /proc/self/exe stands in only when that reading
  // failed. args_ goes along whole, with the program name as its first entry.
  auto exe = current_exe();
  // The socket must be free for the new process, which is the instance from now on.
  instance_.reset();
  std::fflush(nullptr);
  posix::relaunch(exe ? std::filesystem::path(*exe) : std::filesystem::path("/proc/self/exe"), args_);
}

// Updates saved_ and writes the whole map. Entries for windows that are not open now, or are
// destroyed already, keep their earlier values, so a window closed before the exit does not lose
// its record.
void LxShell::save_window_states() {
  if (!window_state_ || state_file_.empty()) return;
  for (auto& window : windows()) {
    if (window->destroyed()) continue;
    const auto& excluded = window_state_->excluded_windows;
    if (std::find(excluded.begin(), excluded.end(), window->label()) != excluded.end()) continue;
    saved_[window->label()] = window->saved_state();
  }
  auto status = write_file_atomically(state_file_, serialise_saved_windows(saved_));
  // A failed write is printed and nothing more, so it does not hold up the exit.
  if (!status) std::fprintf(stderr, "window state: %s\n", status.error().message.c_str());
}

// On the UI thread the task has finished when this returns. From another thread true means queued,
// not done, so a caller must not count on its effects yet.
bool LxShell::run_on_main_thread(std::function<void()> task) {
  if (ui_->is_ui_thread()) {
    task();
    return true;
  }
  return ui_->post(std::move(task));
}

Result<std::filesystem::path> LxShell::app_config_dir() {
  const char* dir = g_get_user_config_dir();  // $XDG_CONFIG_HOME, else ~/.config
  if (!dir || !*dir) return fail("no configuration folder", ErrorCode::unavailable);
  // Joining an empty identifier would give the user's configuration folder itself, and files would
  // land among those of other programs.
  if (config_.identifier.empty()) return fail("no identifier", ErrorCode::invalid_input);
  return std::filesystem::path(dir) / config_.identifier;
}

std::uint64_t LxShell::listen(std::string event, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(events_mutex_);
  // One counter serves all events, so an id is unique across them and 0 is not handed out at the
  // start.
  auto id = next_listener_++;
  listeners_.emplace(std::move(event), std::make_pair(id, std::move(handler)));
  return id;
}

// Runs the handlers on the calling thread, in the order they were added. They are copied under the
// lock and called after it is released, so a handler may itself call listen or emit without
// locking up. One added meanwhile does not get this payload.
void LxShell::emit(const std::string& event, const std::string& payload) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(events_mutex_);
    auto [from, to] = listeners_.equal_range(event);
    for (auto it = from; it != to; ++it) handlers.push_back(it->second.second);
  }
  for (auto& handler : handlers)
    if (handler) handler(payload);
}

Result<std::unique_ptr<Updater>> LxShell::make_updater() {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  auto bundle = posix::installed_bundle_dir(*exe);
  if (!bundle) return std::unexpected(bundle.error());
  auto block = config_.plugins.find("updater");
  // A configuration without an "updater" block is not an error here; make_http_updater receives an
  // empty object and deals with it.
  nlohmann::json updater_block = block == config_.plugins.end() ? nlohmann::json::object() : block->second;
  return posix::make_http_updater(updater_block, config_.version, *bundle);
}

Result<std::string> LxShell::current_exe() const { return exe_; }

// Checks the data, lets GdkPixbuf decode it, brings the result to four 8-bit channels and copies
// it into a buffer without gaps between rows. Each step that fails returns an error, so a caller
// does not get a half-filled image.
Result<Image> LxShell::decode_png(std::span<const std::uint8_t> png) const {
  if (!png_is_complete(png)) return fail("the PNG image is cut short or malformed", ErrorCode::invalid_input);
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return fail("no PNG loader", ErrorCode::unavailable);
  GErrorPtr error;
  // Closing tells the loader that the data has ended, so some errors come up only there. Both
  // calls report into the same error object; the second is not made when the first fails.
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out()))
    return fail("the PNG image cannot be read: " + error.message(), ErrorCode::invalid_input);
  // Belongs to the loader, so it is not adopted and must not be used after the loader is gone.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("the PNG image is empty", ErrorCode::invalid_input);
  // Gives pictures without transparency an opaque alpha channel. FALSE means that no colour is
  // turned transparent, so the three zeros after it have no effect.
  auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
    return fail("the PNG image has an unusual pixel format", ErrorCode::invalid_input);
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  // Rows in a pixbuf may end in padding, so stride can be larger than row. For a picture 3 wide
  // and 2 high, row is 12 and the buffer 24 bytes; the second row is read at stride and written at
  // 12.
  std::size_t row = std::size_t{image.width} * 4;
  image.rgba.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::copy_n(pixels + y * stride, row, image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row));
  return image;
}

GDBusConnection* LxShell::session_bus() {
  // One attempt is made and its outcome kept. After a failure later calls return null at once
  // instead of waiting on a missing bus again.
  if (!bus_tried_) {
    bus_tried_ = true;
    GErrorPtr error;
    bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  }
  return bus_.get();
}

std::filesystem::path LxShell::runtime_file_dir() {
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path dir = std::filesystem::path(runtime ? runtime : g_get_user_cache_dir()) / "velmora-deveri";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Replaces the mode with owner-only access, 0700. Both calls report into ec instead of throwing,
  // and the path is returned whatever they say.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return dir;
}

// --- windows ----------------------------------------------------------------------------------------

WindowRef LxShell::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  // Destroyed windows are passed over, so a label is free again even while the old entry is still
  // in the list.
  for (auto& window : windows_)
    if (window->label() == label && !window->destroyed()) return window;
  return nullptr;
}

// Returns a copy, so callers can walk it without the lock while windows are added or removed. The
// shared pointers keep the windows alive meanwhile, but a caller must still ask destroyed() where
// it needs the widget.
std::vector<std::shared_ptr<LxWindow>> LxShell::windows() {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

std::shared_ptr<LxWindow> LxShell::window_of(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (auto& window : windows_)
    if (window->web_view() == view) return window;
  return nullptr;
}

Result<WindowRef> LxShell::create_window(WindowSpec spec) {
  if (!ui_->is_ui_thread()) return fail("windows are made on the main thread", ErrorCode::wrong_thread);
  if (spec.label.empty()) return fail("a window needs a label", ErrorCode::invalid_input);
  if (get_window(spec.label)) return fail("a window labelled " + spec.label + " exists", ErrorCode::invalid_input);
  auto window = std::make_shared<LxWindow>(spec.label, ui_, *this, spec.hooks);
  {
    std::lock_guard lock(windows_mutex_);
    // Listed before build, so callbacks during the building can already find the window through
    // windows() and window_of.
    windows_.push_back(window);
  }
  auto built = window->build(spec);
  if (!built) {
    window->destroy();
    return std::unexpected(built.error());
  }
  if (window_state_) {
    const auto& excluded = window_state_->excluded_windows;
    // An excluded label is neither restored nor recorded, and it is not shown from here either.
    if (std::find(excluded.begin(), excluded.end(), spec.label) == excluded.end()) {
      auto saved = saved_.find(spec.label);
      // A record with each field zero or false counts as no record and is treated like an unknown
      // label.
      if (saved != saved_.end() && !(saved->second == SavedWindow{0, 0, 0, 0, false, false, false, false})) {
        window->restore(saved->second);
        // A window that was hidden when its state was saved gets its state back but is not shown
        // or focused here.
        if (saved->second.visible) {
          (void)window->show();
          (void)window->set_focus();
        }
      } else {
        // A window without a record is entered with the state it has just been built with, then
        // shown and focused.
        saved_[spec.label] = window->saved_state();
        (void)window->show();
        (void)window->set_focus();
      }
    }
  }
  return WindowRef(window);
}

void LxShell::report_window_event(const std::shared_ptr<LxWindow>& window, WindowEventKind kind, CloseRequest* close) {
  WindowEvent event{kind, close};
  WindowRef ref = window;
  // Hooks run on the calling thread in the order they were registered. close is null unless the
  // caller passes a request.
  for (auto& hook : window_hooks_)
    if (hook) hook(ref, event);
}

void LxShell::window_destroyed(LxWindow* window) {
  // Holds the window past its removal from the list, so the hooks still get a live object. They
  // run after the lock is released and may call windows() themselves. A second call for the same
  // window finds no entry and reports nothing.
  std::shared_ptr<LxWindow> keep;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
      if (it->get() == window) {
        keep = *it;
        windows_.erase(it);
        break;
      }
  }
  if (keep) report_window_event(keep, WindowEventKind::destroyed);
}

void LxShell::install_menu_bars() {
  // A GTK widget has one parent, so each window gets a bar of its own, tied to its own accelerator
  // group.
  for (auto& window : windows())
    if (!window->destroyed()) window->set_menu_bar(menus_.make_menu_bar(window->accelerators()));
}

// --- the web context --------------------------------------------------------------------------------

WebKitWebContext* LxShell::web_context() {
  // Made at the first call and then reused, so the scheme and the download signal below are
  // registered once and the windows share one context.
  if (context_) return context_.get();
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  auto data = std::filesystem::path(data_home) / config_.identifier;
  auto cache = std::filesystem::path(cache_home) / config_.identifier;
  context_ = compat::new_persistent_context(data.string(), cache.string());
  WebKitWebContext* context = context_.get();
  // The web process stays sandboxed (bubblewrap). Only the tests turn it off, when they run as root: bubblewrap
  // works as root on our build machines, but not in every container that runs tests.
  const char* no_sandbox = std::getenv("VELMORA_TEST_NO_SANDBOX");
  bool sandbox = !(no_sandbox && std::string_view(no_sandbox) == "1");
  webkit_web_context_set_sandbox_enabled(context, sandbox ? TRUE : FALSE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);

  webkit_web_context_register_uri_scheme(
      context, kAppScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<LxShell*>(self)->serve_app_page(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure means that content from this scheme raises no mixed-content warning when an https page
  // includes it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  // Local: remote pages cannot load or link to the application's own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);

  g_signal_connect(compat::download_source(context), "download-started",
                   as_callback(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<LxShell*>(self)->on_download_started(download);
                   }),
                   this);
  return context;
}

// Answers a request for an app page from config_.asset_lookup. A URL that does not parse, a host
// other than localhost, no lookup function and a missing asset all end in the same 404 response.
void LxShell::serve_app_page(WebKitURISchemeRequest* request) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  auto url = support::Url::parse(uri ? uri : "");
  std::optional<std::vector<std::uint8_t>> body;
  if (url && url->hostname() == "localhost" && config_.asset_lookup)
    body = config_.asset_lookup(asset_key(url->pathname()));
  std::string type = "text/plain; charset=utf-8";
  int status = 200;
  GBytes* bytes = nullptr;
  if (body) {
    // Goes by the key that was looked up, not the raw path, so the type fits the asset that is
    // served.
    type = content_type_of(asset_key(url->pathname()));
    // Copies the data: body is gone when this function returns, while WebKit may read the stream
    // later.
    bytes = g_bytes_new(body->data(), body->size());
  } else {
    static constexpr char not_found[] = "404 Not Found";
    status = 404;
    // The text is static, so it needs no copy. sizeof counts 14 bytes with the closing zero; 13
    // are sent.
    bytes = g_bytes_new_static(not_found, sizeof not_found - 1);
  }
  auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes.
  g_bytes_unref(bytes);
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Returns a new reference that the caller takes over. The manager carries both halves of the
// bridge: the handler for messages from the page and the script put into the page, which is built
// with the same bridge_key_ that on_bridge_message checks with.
WebKitUserContentManager* LxShell::new_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
  // The part after the two colons is the signal's detail and limits the callback to messages for
  // this handler.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(
      content, signal.c_str(),
      as_callback(+[](WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer self) -> gboolean {
        auto* shell = static_cast<LxShell*>(self);
        WebKitWebView* view = nullptr;
        // The signal names the manager and not the view, so the view is found by comparing
        // managers. With no match it stays null, and the message is handled with an empty window
        // label.
        for (auto& window : shell->windows())
          if (window->web_view() && webkit_web_view_get_user_content_manager(window->web_view()) == manager)
            view = window->web_view();
        shell->on_bridge_message(view, value, reply);
        // TRUE tells WebKit that the reply is taken care of, even if it is sent later through the
        // reference in ReplyHandle.
        return TRUE;
      }),
      this);
  auto script = bridge_script(bridge_key_);
  // Runs before the page's own scripts, and in the top frame only, so embedded frames do not get
  // the script.
  auto user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  return content;
}

// --- the bridge -------------------------------------------------------------------------------------

void LxShell::on_bridge_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Made first, so that each early return below can still answer. A message passes four steps in
  // order: it must be a string, parse with the key, pass the access check and be accepted by the
  // command hook.
  auto handle_reply = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(message));
  if (!jsc_value_is_string(message)) {
    handle_reply->send(fail("the command is malformed"));
    return;
  }
  GCharPtr text(jsc_value_to_string(message));
  auto parsed = parse_bridge_message(text.get() ? text.get() : "", bridge_key_);
  if (!parsed) {
    handle_reply->send(std::unexpected(parsed.error()));
    return;
  }
  auto window = view ? window_of(view) : nullptr;
  std::string label = window ? window->label() : std::string();
  // The top page's URL, read on every call.
  const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  auto page = support::Url::parse(uri ? uri : "");
  CallerOrigin origin;
  // An app page is told by its scheme alone and its origin carries no URL. For other pages the
  // parsed form is used, or the raw text when it does not parse.
  origin.app_page = page && page->scheme() == kAppScheme;
  origin.url = origin.app_page ? std::string() : (page ? page->href() : std::string(uri ? uri : ""));
  // Comes before the hook, so a refused command does not reach the application.
  if (config_.access_check) {
    auto allowed = config_.access_check(CommandCall{parsed->command, origin, label, label});
    if (!allowed) {
      handle_reply->send(std::unexpected(allowed.error()));
      return;
    }
  }
  auto ui = ui_;
  // May be settled on a worker thread, but WebKit objects belong to the UI thread, so the answer
  // is posted there. After the loop has ended post refuses it and the page gets no answer.
  auto responder = std::make_shared<Responder>([handle_reply, ui](Result<nlohmann::json> answer) {
    if (ui->is_ui_thread()) {
      handle_reply->send(answer);
      return;
    }
    ui->post([handle_reply, answer = std::move(answer)] { handle_reply->send(answer); });
  });
  CommandRequest request{parsed->command, std::move(parsed->args), window, label, responder};
  bool handled = command_hook_ ? command_hook_(handle(), request) : false;
  // A hook that returns true takes over the duty to settle the responder, at once or later. False
  // means that nobody knows the command.
  if (!handled) responder->reject("command " + parsed->command + " not found");
}

// --- downloads --------------------------------------------------------------------------------------

void LxShell::on_download_started(WebKitDownload* download) {
  // Attached to the download below and deleted by GLib together with it, so the three handlers can
  // fetch it by name without owning it.
  auto* state = new DownloadState{weak_from_this(), {}, false, false};
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const gchar* uri = webkit_uri_request_get_uri(request);
    state->url = uri ? uri : "";
  }
  g_object_set_data_full(G_OBJECT(download), "velmora-download", state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(
      download, "decide-destination", as_callback(+[](WebKitDownload* d, const gchar* suggested, gpointer) -> gboolean {
        auto* s = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "velmora-download"));
        auto shell = s ? s->shell.lock() : nullptr;
        if (!shell) {
          // Without a shell nobody can choose a place or hear of the result. TRUE tells WebKit
          // that the question has been dealt with.
          webkit_download_cancel(d);
          return TRUE;
        }
        const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        // Where no download folder is set for the user, "Downloads" in the home folder is used and
        // made if needed.
        std::filesystem::path dir = folder ? folder : (std::filesystem::path(g_get_home_dir()) / "Downloads");
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        auto dest = unique_destination(dir, plain_file_name(suggested ? suggested : ""));
        auto url = support::Url::parse(s->url);
        auto window = shell->window_of(webkit_download_get_web_view(d));
        bool proceed = true;
        // Without a window, a download hook or a URL that parses, the download goes ahead to the
        // default place.
        if (window && window->hooks().on_download && url) {
          DownloadEvent event = DownloadRequested{*url, dest};
          proceed = window->hooks().on_download(window, event);
          // The hook may have written another destination into the event, so it is read back after
          // the call.
          if (auto* req = std::get_if<DownloadRequested>(&event)) dest = req->destination;
        }
        if (!proceed) {
          webkit_download_cancel(d);
          return TRUE;
        }
        // If a file has appeared at the destination since the name was chosen, the download fails
        // instead of replacing it.
        webkit_download_set_allow_overwrite(d, FALSE);
        compat::set_download_destination(d, dest);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(download, "failed", as_callback(+[](WebKitDownload* d, GError*, gpointer) {
                     auto* s = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "velmora-download"));
                     // Only noted here; the "finished" handler does the reporting, so the hook
                     // hears of one outcome.
                     if (s) s->failed = true;
                   }),
                   nullptr);
  g_signal_connect(download, "finished", as_callback(+[](WebKitDownload* d, gpointer) {
                     auto* s = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "velmora-download"));
                     auto shell = s ? s->shell.lock() : nullptr;
                     if (!s || s->reported || !shell) return;
                     s->reported = true;
                     auto url = support::Url::parse(s->url);
                     auto window = shell->window_of(webkit_download_get_web_view(d));
                     if (!window || !window->hooks().on_download || !url) return;
                     // The event carries no path, just the URL and whether the download succeeded.
                     DownloadEvent event = DownloadFinished{*url, std::nullopt, !s->failed};
                     (void)window->hooks().on_download(window, event);
                   }),
                   nullptr);
}

// --- the builder ------------------------------------------------------------------------------------

namespace {

// Collects plug-ins and hooks, then makes the shell in build and hands it the set-up hook in run.
// Registrations made after build do not reach the shell, which has received its own copies, except
// the set-up hook, which is passed on in run.
class LxBuilder final : public Builder {
 public:
  void register_plugin(PluginSpec plugin) override { plugins_.push_back(std::move(plugin)); }
  void on_command(CommandHook hook) override { command_ = std::move(hook); }
  void on_setup(StartupHook hook) override { setup_ = std::move(hook); }
  void on_window_event(WindowEventHook hook) override { window_hooks_.push_back(std::move(hook)); }

  Result<AppHandle> build(ShellConfig config) override {
    if (shell_) return fail("the application is built already", ErrorCode::invalid_input);
    auto args = read_cmdline();
    shell_ = std::make_shared<LxShell>(std::move(config), std::move(args));
    auto started = shell_->start(plugins_, command_, window_hooks_);
    if (!started) {
      // Clearing the failed shell allows another build, with the registrations still in place.
      shell_.reset();
      return std::unexpected(started.error());
    }
    return shell_->handle();
  }

  int run(AppHandle app, RunEventHook on_run_event) override {
    // app only has to be non-null; the shell that runs is the one build made. Without it the exit
    // code is 1.
    if (!shell_ || !app) return 1;
    // The set-up hook is moved out, so it is there for one run.
    return shell_->run(std::move(setup_), std::move(on_run_event));
  }

 private:
  std::vector<PluginSpec> plugins_;
  CommandHook command_;
  StartupHook setup_;
  std::vector<WindowEventHook> window_hooks_;
  std::shared_ptr<LxShell> shell_;
};

}  // namespace

}  // namespace velmora::platform::lx

namespace velmora::platform {

// Gives callers the Linux builder behind the general interface, so they need not include this
// folder's headers.
std::unique_ptr<Builder> make_builder() { return std::make_unique<lx::LxBuilder>(); }

}  // namespace velmora::platform
