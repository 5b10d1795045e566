/*
 * Builds the running application inside the shell's set-up hook. setup_application stores the
 * shared handle, prepares notifications, creates window `main` from MainWindowSpec, then adds
 * zoom, menu and tray, and starts the update task. Deep links come last: those already waiting are
 * opened first, then a listener takes later ones. The window's hooks keep copies of the handle and
 * of the shared download records, because they run long after the spec is built.
 */
#include "app/setup.hpp"

#include <algorithm>

#include "app/deep_links.hpp"
#include "app/notifications.hpp"
#include "app/page_script.hpp"
#include "app/policies.hpp"
#include "app/shared_app.hpp"
#include "app/tray.hpp"
#include "app/zoom.hpp"
#include "support/text.hpp"
#include "updates/update_manager.hpp"

namespace velmora::app {

bool hidden_flag(const std::vector<std::string>& args) {
  // A byte comparison: ill-formed UTF-8 can never equal the flag.
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--gizli"; });
}

platform::AppPageUrl start_page_url_for(const support::Url& site) {
  return platform::AppPageUrl{"index.html?site=" + support::form_urlencode(site.href())};
}

platform::AppPageUrl StartPageUrl() { return start_page_url_for(site_url()); }

std::string AppUserAgent(std::string_view version) {
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "VelmoraDeveriDesktop/" +
         std::string(version);
}

platform::WindowSpec MainWindowSpec(const platform::AppHandle& app, const std::string& version, bool hidden,
                                    const std::shared_ptr<DownloadDestinations>& downloads) {
  constexpr platform::Rgba background{10, 10, 10, 255};
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = StartPageUrl();
  spec.title = "Velmora Deveri";
  spec.inner_size = {1280, 820};
  spec.min_inner_size = platform::Size{420, 560};
  spec.center = true;
  // A hidden start still creates the window, so it can be shown later without building it again.
  spec.visible = !hidden;
  spec.background = background;
  spec.theme = platform::Theme::dark;
  spec.webview_background = background;
  spec.user_agent = AppUserAgent(version);
  spec.main_frame_scripts = {prepared_page_script()};
  spec.drag_drop_handler = false;
  spec.hooks.on_navigation = [app](const support::Url& url) { return on_navigation(app, url); };
  spec.hooks.on_new_window = [app](const support::Url& url, const platform::NewWindowFeatures& features) {
    on_new_window(app, url, features);
  };
  // Capturing the shared pointer by value keeps the records valid for each download event;
  // on_download receives them by reference.
  spec.hooks.on_download = [app, downloads](const platform::WindowRef& window, platform::DownloadEvent& event) {
    return on_download(app, *downloads, window, event);
  };
  spec.hooks.on_media_permission = on_media_permission_request;
  spec.hooks.on_page_load = on_page_load;
  spec.hooks.on_title_changed = on_title_changed;
  return spec;
}

bool is_translocated_path(std::string_view path) {
  // The first marker may stand anywhere in the path, but "/Volumes/" counts only at the start:
  // "/Users/a/Volumes/b" does not match.
  return path.find("/AppTranslocation/") != std::string_view::npos || path.starts_with("/Volumes/");
}

platform::MessageDialogSpec MoveToApplicationsDialog() {
  platform::MessageDialogSpec spec;
  spec.kind = platform::DialogKind::warning;
  spec.title = "Uygulamalar klasörüne taşı";
  spec.text =
      "Velmora Deveri'ü Uygulamalar klasörüne taşımadan açtın. Böyle açılınca güncellemeler kurulamaz.\n\n"
      "Uygulamadan çık, indirdiğin dosyayı açıp Velmora Deveri simgesini Uygulamalar klasörüne sürükle, sonra "
      "Uygulamalar'dan aç.";
  spec.ok_label = "Tamam";
  return spec;
}

void warn_if_translocated(const platform::AppHandle& app) {
  const auto exe = app->current_exe();
  // An unknown executable path becomes an empty string, which matches neither marker, so no
  // warning appears.
  const std::string path = exe ? support::decode_utf8_lossy(*exe) : std::string();
  if (!is_translocated_path(path)) return;
  (void)app->dialogs().show(MoveToApplicationsDialog(), [](platform::DialogAnswer) {});
}

platform::Status setup_application(const platform::AppHandle& app,
                                   const std::shared_ptr<DownloadDestinations>& downloads) {
  // Must come before prepare_notifications: a notification click handled while the shared handle
  // is null only runs its completion and never reaches the window.
  set_shared_app(app);
  prepare_notifications(app);
  const std::string version = app->config().version;
  const bool hidden = hidden_flag(app->args());

  auto window = app->create_window(MainWindowSpec(app, version, hidden, downloads));
  // Without the main window nothing below is attempted; the error goes back to the shell.
  if (!window) return std::unexpected(window.error());

  restore_zoom(app);
  if (auto menu = build_app_menu(app); !menu) return menu;
  if (auto tray = build_tray(app); !tray) return tray;
  warn_if_translocated(app);
  updates::spawn_startup_update_task(app);

  // The outer check covers a failed read, the inner one the absence of links. Window `main` exists
  // by now, so a link that launched the application has a window to act on.
  if (auto links = app->deep_links().current(); links && *links) {
    for (const auto& link : **links) open_deep_link(app, link);
  }
  (void)app->listen("deep-link://new-url", [app](const std::string& payload) { on_deep_link_event(app, payload); });
  return {};
}

}  // namespace velmora::app
