#pragma once
// The application context: everything about the application fixed when it is built.
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "context/assets.hpp"
#include "support/semver.hpp"

namespace velmora::context {

// A capability named in the configuration rather than written inline.
struct CapabilityReference {
  std::string name;
};

struct SecurityConfig {
  std::vector<CapabilityReference> capabilities;
  std::optional<std::string> content_security_policy;      // none
  std::optional<std::string> dev_content_security_policy;  // none
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool global_api = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<nlohmann::json> windows;      // none: the main window is built in code
  std::optional<nlohmann::json> tray_icon;  // none: the tray is built in code
  SecurityConfig security;
  std::string frontend_dist;
  std::vector<std::string> icons;                 // packaging only
  std::map<std::string, nlohmann::json> plugins;  // configuration blocks by plug-in name
};

struct AppIdentity {
  std::string name;
  support::SemVer version;
  std::string authors;
  std::string_view description;
  std::string_view short_name;
};

struct DefaultWindowIcon {
  std::span<const std::uint8_t> rgba;  // read-only data, width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfig config;
  AssetStore assets;
  DefaultWindowIcon window_icon;
  AppIdentity identity;
  CommandAccess access;
};

// Assembles the context from the build's constants; the table becomes its asset store.
AppContext build_context(PackedAssetTable packed);

// A constant of the build did not parse: stop the process, naming the place.
[[noreturn]] void build_defect(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace velmora::context
