#pragma once
// Plain values that cross the platform boundary.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/url.hpp"

namespace velmora::platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// 8-bit RGBA pixels, row-major, width * height * 4 bytes.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

enum class Theme { system, light, dark };

// --- web-view hook payloads -------------------------------------------------------------------------

enum class MediaCaptureKind { microphone, camera, other };
enum class PermissionAnswer { grant, deny, prompt };

struct NewWindowFeatures {
  std::optional<double> width, height;
};

struct DownloadRequested {
  support::Url url;
  std::filesystem::path destination;  // proposed by the web view
};
struct DownloadFinished {
  support::Url url;
  std::optional<std::filesystem::path> path;  // always absent here, as on the original platform
  bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

enum class PageLoadState { started, finished };
struct PageLoadEvent {
  PageLoadState state = PageLoadState::started;
  std::string url;
};

// --- window events ----------------------------------------------------------------------------------

enum class WindowEventKind { close_requested, resized, moved, focused, unfocused, fullscreen_changed, destroyed, other };

// The means to refuse a close; valid only while the window-event handler runs.
class CloseRequest {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::other;
  CloseRequest* close_request = nullptr;  // set for close_requested only
};

// --- run events -------------------------------------------------------------------------------------

enum class RunEventKind { ready, reopen, exit_requested, exit, other };
struct RunEvent {
  RunEventKind kind = RunEventKind::other;
  bool has_visible_windows = false;  // reopen only
};

// --- dialogs ----------------------------------------------------------------------------------------

enum class DialogKind { info, warning, error };

struct MessageDialogSpec {
  std::string title;
  std::string text;
  DialogKind kind = DialogKind::info;
  std::optional<std::string> ok_label;      // custom confirm label ("Ok" when absent)
  std::optional<std::string> cancel_label;  // second button; absent: one button
};

// What the native alert answered.
struct DialogAnswer {
  enum class Kind { yes, no, ok, cancel, custom } kind = Kind::cancel;
  std::string text;  // for custom: the label of the button pressed
};

// --- notifications ----------------------------------------------------------------------------------

struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  bool default_sound = true;
};

struct NotificationError {
  std::int64_t code = 0;
  std::string description;
};

// Option bits of the authorisation request and of the presentation answer.
inline constexpr unsigned kAuthBadge = 1, kAuthSound = 2, kAuthAlert = 4;
inline constexpr unsigned kPresentSound = 2, kPresentList = 8, kPresentBanner = 16;

// --- plug-in registration ---------------------------------------------------------------------------

struct WindowStateFlags {
  bool size = true, position = true, maximized = true, visible = true, decorations = true, fullscreen = true;
};

enum class AutostartKind { launch_agent, login_item };

}  // namespace velmora::platform
