#pragma once
// Second launches, deep links and bringing the main window forward.
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace velmora::app {

// Unminimise, show and focus window `main`, ignoring failures; nothing when it does not exist.
void show_main_window(const platform::AppHandle& app);
void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& working_folder);
void open_deep_link(const platform::AppHandle& app, std::string_view text);
void on_deep_link_event(const platform::AppHandle& app, const std::string& payload);

}  // namespace velmora::app
