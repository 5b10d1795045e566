#pragma once
// ZOOM, ZOOM_STEPS, the zoom file and the View menu.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace velmora::app {

inline constexpr std::array<double, 11> ZOOM_STEPS = {0.5, 0.67, 0.75, 0.8, 0.85, 0.9, 1.0, 1.1, 1.25, 1.5, 2.0};
inline constexpr double DEFAULT_ZOOM = 0.85;

// The step a move from `current` reaches; within 0.001 of a step counts as that step.
double zoom_step_target(double current, bool up);
// Clamped to the ends of ZOOM_STEPS.
double clamp_zoom(double factor);
// The zoom file's text: the shortest decimal that reads back to `factor`, no exponent, no ".0", no line end.
std::string zoom_text(double factor);
// What the zoom file's bytes stand for: a decimal from 0.5 to 2.0 after trimming, else DEFAULT_ZOOM.
double parse_zoom_file(std::string_view bytes);

// Moves ZOOM one step up or down, applies it to window `main` and writes the zoom file.
void step_zoom(const platform::AppHandle& app, bool up);
// Clamps to 0.5..2.0, stores in ZOOM, applies to window `main`, writes the zoom file when `persist`.
void set_zoom(const platform::AppHandle& app, bool persist, double factor);
double current_zoom();

std::optional<std::filesystem::path> zoom_file_path(const platform::AppHandle& app);
void restore_zoom(const platform::AppHandle& app);

// Makes a menu object on the main thread: at once when called there, else posted there while the caller waits.
platform::Result<platform::MenuItemRef> make_menu_object(
    const platform::AppHandle& app,
    const std::function<platform::Result<platform::MenuItemRef>(platform::Menus&)>& make);

platform::Result<platform::MenuItemRef> new_menu_item(const platform::AppHandle& app, const std::string& id,
                                                      const std::string& text,
                                                      const std::optional<std::string>& accelerator);
platform::Status build_app_menu(const platform::AppHandle& app);
void handle_menu_event(const platform::AppHandle& app, const std::string& id);

}  // namespace velmora::app
