#pragma once
// The page commands the site's pages send through the page-to-native bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/shell.hpp"

namespace velmora::app {

// Argument records, as read from the command's JSON object.
struct NotifyArgs {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::uint32_t> id;
};
struct BadgeArgs {
  std::optional<std::int64_t> count;
};
struct ProtectArgs {
  bool on = false;
};
struct ZoomStepArgs {
  std::int32_t dir = 0;
};
struct AttestArgs {
  std::string nonce;
};

// Readers: the error text names the command and the key.
platform::Result<NotifyArgs> read_notify_args(const nlohmann::json& args);
platform::Result<BadgeArgs> read_badge_args(const nlohmann::json& args);
platform::Result<ProtectArgs> read_protect_args(const nlohmann::json& args);
platform::Result<ZoomStepArgs> read_zoom_step_args(const nlohmann::json& args);
platform::Result<AttestArgs> read_attest_args(const nlohmann::json& args);

// The answer of `desktop_info`: {"platform":"macos","version":...}; keys in byte order.
nlohmann::json desktop_info(std::string_view version);

// Handles the six page commands, answering each exactly once; false (unanswered) for any other name.
bool command_dispatcher(const platform::AppHandle& app, platform::CommandRequest& request);

}  // namespace velmora::app
