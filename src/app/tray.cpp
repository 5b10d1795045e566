/*
 * Builds the tray icon and its menu and acts on the clicks. build_tray_with_icon creates the items
 * one by one, decodes the icon and only then creates the tray, so an error on the way returns
 * before any tray exists. The item ids given there are the strings on_tray_menu_event compares,
 * and the two must stay in step. The launch-at-login item is also handed to the event handler,
 * which sets its mark from the state read back after a toggle.
 */
#include "app/tray.hpp"

#include "app/deep_links.hpp"
#include "app/zoom.hpp"
#include "embedded/TRAY_ICON_PNG.hpp"
#include "updates/update_manager.hpp"

namespace velmora::app {

platform::Result<platform::MenuItemRef> new_autostart_check_item(const platform::AppHandle& app, bool checked) {
  return make_menu_object(app, [checked](platform::Menus& menus) {
    return menus.new_check_item("autostart", "Bilgisayar açılınca başlat", true, checked, std::nullopt);
  });
}

// The id "version" has no branch in on_tray_menu_event, so this item only displays its text.
platform::Result<platform::MenuItemRef> new_version_item(const platform::AppHandle& app, const std::string& text) {
  return make_menu_object(
      app, [&text](platform::Menus& menus) { return menus.new_item("version", text, false, std::nullopt); });
}

platform::Status build_tray(const platform::AppHandle& app) {
  return build_tray_with_icon(app,
                              std::span<const std::uint8_t>(embedded::TRAY_ICON_PNG, embedded::TRAY_ICON_PNG_size));
}

platform::Status build_tray_with_icon(const platform::AppHandle& app, std::span<const std::uint8_t> png) {
  auto open = new_menu_item(app, "open", "Velmora Deveri'ü aç", std::nullopt);
  if (!open) return std::unexpected(open.error());
  const auto enabled = app->autostart().is_enabled();
  // When the launch-at-login state cannot be read, the item starts unchecked and the tray is still
  // built.
  auto autostart = new_autostart_check_item(app, enabled.value_or(false));
  if (!autostart) return std::unexpected(autostart.error());
  auto update = new_menu_item(app, "update", "Güncellemeleri denetle", std::nullopt);
  if (!update) return std::unexpected(update.error());
  auto version = new_version_item(app, "Sürüm " + app->config().version);
  if (!version) return std::unexpected(version.error());
  auto quit = new_menu_item(app, "quit", "Çıkış", std::nullopt);
  if (!quit) return std::unexpected(quit.error());

  auto icon = app->decode_png(png);
  if (!icon) return std::unexpected(icon.error());

  platform::TraySpec spec;
  spec.id = "tray";
  spec.icon = std::move(*icon);
  // macOS draws a template image from its alpha channel alone, so the icon suits light and dark
  // menu bars.
  spec.icon_is_template = true;
  spec.tooltip = "Velmora Deveri";
  spec.menu = {{*open}, {platform::Separator{}}, {*autostart}, {*update}, {*version}, {platform::Separator{}}, {*quit}};
  spec.menu_on_left_click = true;
  // The closure keeps its own reference to the check item, which the handler needs after this
  // function has returned.
  spec.on_menu_event = [item = *autostart](const platform::AppHandle& handle, const std::string& id) {
    on_tray_menu_event(handle, item, id);
  };
  return app->menus().create_tray(std::move(spec));
}

bool toggle_autostart(platform::Autostart& autostart) {
  // An unreadable state counts as off.
  const bool on = autostart.is_enabled().value_or(false);
  if (on) {
    (void)autostart.disable();
  } else {
    (void)autostart.enable();
  }
  // Errors of the switch itself show up here: if disabling fails, the state still reads as on and
  // true is returned. If this read fails too, the result is !on, the state aimed for.
  return autostart.is_enabled().value_or(!on);
}

void on_tray_menu_event(const platform::AppHandle& app, const platform::MenuItemRef& autostart_item,
                        const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "update") {
    updates::start_manual_update_check(app);
  } else if (id == "quit") {
    // Closing the main window only hides it; this item really ends the application, with status 0.
    app->exit(0);
  } else if (id == "autostart") {
    // Set the mark from the fresh reading, whatever the menu layer did to it on the click.
    const bool state = toggle_autostart(app->autostart());
    if (autostart_item) (void)autostart_item->set_checked(state);
  }
}

}  // namespace velmora::app
