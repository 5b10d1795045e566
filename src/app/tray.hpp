#pragma once
// The tray icon with its menu, and launch at login.
#include <cstdint>
#include <span>
#include <string>

#include "platform/shell.hpp"

namespace velmora::app {

platform::Result<platform::MenuItemRef> new_autostart_check_item(const platform::AppHandle& app, bool checked);
platform::Result<platform::MenuItemRef> new_version_item(const platform::AppHandle& app, const std::string& text);

// Builds the tray with the built-in icon.
platform::Status build_tray(const platform::AppHandle& app);
// The same with the given PNG bytes as the icon.
platform::Status build_tray_with_icon(const platform::AppHandle& app, std::span<const std::uint8_t> png);

// Turns launch at login off when it reads as on, else on, and returns the state read back afterwards (the
// intended state when that read fails).
bool toggle_autostart(platform::Autostart& autostart);

void on_tray_menu_event(const platform::AppHandle& app, const platform::MenuItemRef& autostart_item,
                        const std::string& id);

}  // namespace velmora::app
