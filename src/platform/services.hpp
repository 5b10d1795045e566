#pragma once
// The shell's plug-ins and services, as the application sees them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/types.hpp"

namespace velmora::platform {

class AppHandle;

// --- menus and the tray -----------------------------------------------------------------------------

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_checked(bool checked) = 0;  // check items only
};
using MenuItemRef = std::shared_ptr<MenuItem>;

struct Separator {};
struct Submenu;
struct MenuEntry;
struct Submenu {
  std::string text;
  bool enabled = true;
  std::vector<MenuEntry> entries;
};
struct MenuEntry {
  std::variant<MenuItemRef, Separator, Submenu> value;
};
struct MenuBar {
  std::vector<Submenu> menus;  // top level, in order
};

// Every menu event of the application, from the menu bar and the tray alike, reaches every handler.
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& id)>;

struct TraySpec {
  std::string id;
  Image icon;
  bool icon_is_template = false;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event;  // registered as an application-wide handler
};

class Menus {
 public:
  virtual ~Menus() = default;
  // Menu objects live on the main thread; these fail with wrong_thread elsewhere.
  virtual Result<MenuItemRef> new_item(std::string id, std::string text, bool enabled,
                                       std::optional<std::string> accelerator) = 0;
  virtual Result<MenuItemRef> new_check_item(std::string id, std::string text, bool enabled, bool checked,
                                             std::optional<std::string> accelerator) = 0;
  virtual Result<MenuBar> default_menu_bar() = 0;
  virtual Status set_app_menu(MenuBar bar) = 0;
  virtual void add_menu_event_handler(MenuEventHandler handler) = 0;
  virtual Status create_tray(TraySpec spec) = 0;
};

// --- opener, autostart, deep links, dialogs -----------------------------------------------------------

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the URL to the system's default handler, as one argument, never through a shell.
  virtual Status open_url(const std::string& url) = 0;
  // Resolves the real path, then shows it selected in the file manager.
  virtual Status reveal(const std::filesystem::path& path) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The last list of links received (at start: those that opened the application); none when there is none.
  virtual Result<std::optional<std::vector<std::string>>> current() = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Non-blocking: the alert is created on the UI thread; `on_answer` runs on a thread started for this dialog.
  // Fails when the request cannot reach the UI thread; then no callback runs.
  virtual Status show(MessageDialogSpec spec, std::function<void(DialogAnswer)> on_answer) = 0;
};

// --- notifications ----------------------------------------------------------------------------------

class NotificationDelegate {
 public:
  virtual ~NotificationDelegate() = default;
  virtual void will_present(const NotificationRequest& notification, std::function<void(unsigned options)> done) = 0;
  // The user clicked the notification with this identifier.
  virtual void did_receive_response(const std::string& identifier, std::function<void()> done) = 0;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual void set_delegate(std::shared_ptr<NotificationDelegate> delegate) = 0;
  virtual void request_authorization(unsigned options,
                                     std::function<void(bool granted, std::optional<NotificationError>)> done) = 0;
  virtual void add(NotificationRequest request, std::function<void(std::optional<NotificationError>)> done) = 0;
};

// --- updater ----------------------------------------------------------------------------------------

struct UpdateRelease {
  std::string version;       // display form
  nlohmann::json manifest;   // the document as received
  std::string download_url;
  std::string signature;     // Base64 text of the .minisig file
  std::optional<std::string> notes, pub_date;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // No value: no release ranks above the running version (or the server answered 204).
  virtual Result<std::optional<UpdateRelease>> check() = 0;
  virtual Status download_and_install(const UpdateRelease& release) = 0;
};

// --- async run time ---------------------------------------------------------------------------------

class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  // A detached task on a worker thread.
  virtual void spawn(std::function<void()> task) = 0;
  // `work` runs on the blocking pool; `then` runs on a worker afterwards, with an error when the pool task
  // could not run or threw. No worker is held while `work` runs.
  virtual void spawn_blocking(std::function<void()> work, std::function<void(Status)> then) = 0;
};

}  // namespace velmora::platform
