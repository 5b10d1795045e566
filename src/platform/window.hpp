#pragma once
// A window with its one web view. Every operation is a message to the UI thread: it runs at once when the caller
// is on that thread, otherwise it is queued (actions) or queued and waited for (queries). The public methods keep
// that rule for every implementation; the *_impl methods do the platform work and run on the UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "platform/types.hpp"
#include "support/url.hpp"

namespace velmora::platform {

class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual bool is_ui_thread() const = 0;
  // Queues `task` for the UI thread. False when the event loop has ended and nothing will run it.
  virtual bool post(std::function<void()> task) = 0;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(std::string label, std::shared_ptr<UiThread> ui);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }

  Status show();
  Status hide();
  Status unminimize();
  Status set_focus();
  Status set_fullscreen(bool on);
  Result<bool> is_fullscreen();
  // The application's launcher badge, set through this window; none clears it.
  Status set_badge_count(std::optional<std::int64_t> count);
  Status set_content_protected(bool on);

  // The web view.
  Status navigate(const support::Url& url);
  Status eval(std::string script);  // the result is not awaited
  Status set_zoom(double factor);
  Result<support::Url> url();  // the top page's URL

 protected:
  virtual Status show_impl() = 0;
  virtual Status hide_impl() = 0;
  virtual Status unminimize_impl() = 0;
  virtual Status set_focus_impl() = 0;
  virtual Status set_fullscreen_impl(bool on) = 0;
  virtual Result<bool> is_fullscreen_impl() = 0;
  virtual Status set_badge_count_impl(std::optional<std::int64_t> count) = 0;
  virtual Status set_content_protected_impl(bool on) = 0;
  virtual Status navigate_impl(const support::Url& url) = 0;
  virtual Status eval_impl(const std::string& script) = 0;
  virtual Status set_zoom_impl(double factor) = 0;
  virtual Result<support::Url> url_impl() = 0;

  UiThread& ui() const { return *ui_; }

 private:
  Status act(std::function<Status(Window&)> op);
  template <class T>
  Result<T> query(std::function<Result<T>(Window&)> op);

  std::string label_;
  std::shared_ptr<UiThread> ui_;
};

using WindowRef = std::shared_ptr<Window>;

// The web view's hooks. All run on the UI thread.
struct WebViewHooks {
  // Every navigation of the top page and of every frame; true lets it proceed.
  std::function<bool(const support::Url&)> on_navigation;
  // A page asked for a new window. The web view never opens one, whatever the hook does.
  std::function<void(const support::Url&, const NewWindowFeatures&)> on_new_window;
  // Both forms of a download event; true lets a requested download proceed to its destination.
  std::function<bool(const WindowRef&, DownloadEvent&)> on_download;
  // One kind at a time: a combined camera-and-microphone request is asked as microphone, then camera.
  std::function<PermissionAnswer(const WindowRef&, MediaCaptureKind)> on_media_permission;
  std::function<void(const WindowRef&, const PageLoadEvent&)> on_page_load;
  std::function<void(const WindowRef&, const std::string& title)> on_title_changed;
};

// A URL of the application's own pages, relative to the shell's page origin ("index.html?site=...").
struct AppPageUrl {
  std::string relative;
};

struct WindowSpec {
  std::string label;
  std::variant<AppPageUrl, support::Url> url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool center = false;
  bool visible = true;
  std::optional<Rgba> background;
  Theme theme = Theme::system;
  std::optional<Rgba> webview_background;
  std::optional<std::string> user_agent;  // replaces the engine's whole user agent
  std::vector<std::string> main_frame_scripts;  // at document start, top frame only, after the shell's own
  bool drag_drop_handler = true;  // false: dropped files reach the page as drag-and-drop events
  WebViewHooks hooks;
};

}  // namespace velmora::platform
