#pragma once
// The desktop shell: the application handle, the page-to-native bridge and the builder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/services.hpp"
#include "platform/types.hpp"
#include "platform/window.hpp"

namespace velmora::platform {

class AppHandle;

// --- the page-to-native bridge ----------------------------------------------------------------------

// Who called: one of the application's own pages, or a remote page with its top-level URL.
struct CallerOrigin {
  bool app_page = false;
  std::string url;  // serialised; empty for app pages
};

struct CommandCall {
  std::string_view command;
  const CallerOrigin& origin;
  std::string_view window_label;
  std::string_view webview_label;
};

// A one-shot answer channel. Whatever happens, the page's promise settles exactly once: a request dropped
// unanswered is rejected when the last reference goes.
class Responder {
 public:
  using Sink = std::function<void(Result<nlohmann::json>)>;
  explicit Responder(Sink sink);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(nlohmann::json value);
  void reject(std::string message);
  bool answered() const;

 private:
  void settle(Result<nlohmann::json> answer);
  Sink sink_;
  std::atomic<bool> answered_{false};
};

struct CommandRequest {
  std::string name;
  nlohmann::json args;  // always an object
  WindowRef window;     // the window of the calling web view; null when it is not a window's web view
  std::string webview_label;
  std::shared_ptr<Responder> responder;
};

// Returns true when it handled (and answered) the command. For false the shell answers "not found".
using CommandHook = std::function<bool(const AppHandle&, CommandRequest&)>;

// --- configuration handed to the shell --------------------------------------------------------------

struct ShellConfig {
  std::string product_name;
  std::string version;  // display form
  std::string identifier;
  std::map<std::string, nlohmann::json> plugins;  // configuration blocks by plug-in name
  Image window_icon;
  // The application's own pages, by key ("/index.html").
  std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)> asset_lookup;
  // The access check; an error is the page's rejection text.
  std::function<Status(const CommandCall&)> access_check;
};

// Where the shell serves the application's own pages.
struct AppPages {
  std::string scheme;                    // the custom scheme
  std::optional<std::string> http_host;  // the local page host over http, when the shell serves pages that way
  std::string origin;                    // base that AppPageUrl values are resolved against
};

// --- plug-ins ---------------------------------------------------------------------------------------

using SecondLaunchHook =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string working_folder)>;

struct SingleInstancePlugin {
  SecondLaunchHook on_second_instance;
};
struct DeepLinkPlugin {};
struct WindowStatePlugin {
  std::string filename = ".window-state.json";
  WindowStateFlags flags;
  std::vector<std::string> excluded_windows;
};
struct AutostartPlugin {
  AutostartKind kind = AutostartKind::launch_agent;
  std::vector<std::string> args;
  std::optional<std::string> app_name;  // none: the package name
};
struct OpenerPlugin {};
struct DialogPlugin {};
struct UpdaterPlugin {};

using PluginSpec = std::variant<SingleInstancePlugin, DeepLinkPlugin, WindowStatePlugin, AutostartPlugin,
                                OpenerPlugin, DialogPlugin, UpdaterPlugin>;

// The registration name, which keys the plug-in's configuration block.
std::string plugin_name(const PluginSpec& plugin);

// --- the shell --------------------------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  virtual WindowRef get_window(std::string_view label) = 0;  // null when absent
  virtual Result<WindowRef> create_window(WindowSpec spec) = 0;  // main thread only

  virtual bool is_main_thread() const = 0;
  // Runs `task` on the main thread: at once when already there. False when the loop has ended.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;

  virtual void exit(int code) = 0;
  // Exits the loop with 2147483647, saves state, then starts the bundle's executable again with the
  // original arguments. Off the main thread the calling thread sleeps until the process ends.
  [[noreturn]] virtual void restart() = 0;

  virtual Result<std::filesystem::path> app_config_dir() = 0;
  virtual const ShellConfig& config() const = 0;
  virtual AppPages app_pages() const = 0;

  // Events between parts of the application ("deep-link://new-url").
  virtual std::uint64_t listen(std::string event, std::function<void(const std::string& payload)> handler) = 0;
  virtual void emit(const std::string& event, const std::string& payload) = 0;

  virtual AsyncRuntime& runtime() = 0;
  virtual Menus& menus() = 0;
  virtual Opener& opener() = 0;
  virtual Autostart& autostart() = 0;
  virtual DeepLinks& deep_links() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual NotificationCenter& notifications() = 0;
  // A new updater from the "updater" block and the package version.
  virtual Result<std::unique_ptr<Updater>> make_updater() = 0;

  // The process environment.
  virtual std::vector<std::string> args() const = 0;  // program path first; raw bytes
  virtual Result<std::string> current_exe() const = 0;
  virtual Result<Image> decode_png(std::span<const std::uint8_t> png) const = 0;
};

// The process-wide handle to the running shell, copied freely.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  Shell* operator->() const { return shell_.get(); }
  Shell& shell() const { return *shell_; }
  explicit operator bool() const { return shell_ != nullptr; }

 private:
  std::shared_ptr<Shell> shell_;
};

using StartupHook = std::function<Status(const AppHandle&)>;
using WindowEventHook = std::function<void(const WindowRef&, const WindowEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, const RunEvent&)>;

class Builder {
 public:
  virtual ~Builder() = default;
  virtual void register_plugin(PluginSpec plugin) = 0;  // initialised in registration order by build()
  virtual void on_command(CommandHook hook) = 0;
  virtual void on_setup(StartupHook hook) = 0;
  virtual void on_window_event(WindowEventHook hook) = 0;
  // A second instance ends inside build(), in the single-instance plug-in, with exit status 0.
  virtual Result<AppHandle> build(ShellConfig config) = 0;
  // Runs the event loop on the main thread; runs the set-up hook at its start (an error there ends the process
  // with "Failed to setup app: ..."). Returns the exit status of the exit request that ended it.
  virtual int run(AppHandle app, RunEventHook on_run_event) = 0;
};

// Provided by the platform implementation linked into the program.
std::unique_ptr<Builder> make_builder();

}  // namespace velmora::platform
