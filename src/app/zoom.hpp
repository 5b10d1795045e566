#pragma once
// ZOOM, ZOOM_STEPS, the zoom file and the View menu.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace velmora::app {

inline constexpr std::array<double, 11> ZOOM_STEPS = {0.5, 0.67, 0.75, 0.8, 0.85, 0.9, 1.0, 1.1, 1.25, 1.5, 2.0};

// Moves ZOOM one step up or down, applies it to window `main` and writes the zoom file.
void step_zoom(const platform::AppHandle& app, bool up);
// Clamps to 0.5..2.0, stores in ZOOM, applies to window `main`, writes the zoom file when `persist`.
void set_zoom(const platform::AppHandle& app, bool persist, double factor);
double current_zoom();

std::optional<std::filesystem::path> zoom_file_path(const platform::AppHandle& app);
void restore_zoom(const platform::AppHandle& app);

platform::Result<platform::MenuItemRef> new_menu_item(const platform::AppHandle& app, const std::string& id,
                                                      const std::string& text,
                                                      const std::optional<std::string>& accelerator);
platform::Status build_app_menu(const platform::AppHandle& app);
void handle_menu_event(const platform::AppHandle& app, const std::string& id);

}  // namespace velmora::app
