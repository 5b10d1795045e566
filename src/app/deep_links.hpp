#pragma once
// Second launches, deep links and bringing the main window forward.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "support/url.hpp"

namespace velmora::app {

// Marks a second launch's argument as a link, compared byte for byte.
inline constexpr std::string_view DEEP_LINK_ARGUMENT_PREFIX = "velmoracampus-desktop://";

// Unminimise, show and focus window `main`, ignoring failures; nothing when it does not exist.
void show_main_window(const platform::AppHandle& app);

// SecondLaunchRule: the argument of a second launch that is opened as a link: the first that begins with the prefix.
std::optional<std::string> second_launch_link(const std::vector<std::string>& args);
void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& working_folder);

// DeepLinkUrl: the site page a link of the application's scheme stands for; none when the link is refused.
std::optional<support::Url> deep_link_target(std::string_view link, const support::Url& site);
void open_deep_link(const platform::AppHandle& app, std::string_view text);

// The links of a deep-link event: one JSON array of URL strings and nothing else; none when it does not read.
std::optional<std::vector<support::Url>> deep_link_event_links(std::string_view payload);
void on_deep_link_event(const platform::AppHandle& app, const std::string& payload);

}  // namespace velmora::app
