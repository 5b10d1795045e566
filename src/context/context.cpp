/*
 * Gathers the build's constants into one AppContext and checks those that have to parse.
 * build_context makes the configuration, the identity, the access model and the icon in turn, then
 * moves them into the result along with the asset store. A constant that fails its check ends the
 * process through build_defect, so a caller that gets a context back has no error to handle.
 */
#include "context/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "embedded/WINDOW_ICON_RGBA.hpp"
#include "velmora/settings.hpp"

namespace velmora::context {
namespace {

constexpr std::uint32_t WINDOW_ICON_SIDE = 32;
constexpr std::string_view DESCRIPTION = "Velmora Deveri";
constexpr std::string_view SHORT_NAME = "velmora-deveri";

AppConfig make_config() {
  AppConfig config;
  config.product_name = std::string(PRODUCT_NAME);
  config.version = std::string(VERSION_TEXT);
  config.identifier = std::string(IDENTIFIER);
  // Only names the grant; its rules are built in code by build_command_access.
  config.security.capabilities.push_back(CapabilityReference{std::string(PAGE_GRANT)});
  config.frontend_dist = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.png"};
  config.plugins.emplace("deep-link",
                         nlohmann::json{{"desktop", {{"schemes", nlohmann::json::array({DEEP_LINK_SCHEME})}}}});
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({UPDATE_ENDPOINT});
  updater["pubkey"] = UPDATE_PUBKEY;
  config.plugins.emplace("updater", std::move(updater));
  return config;
}

}  // namespace

void build_defect(std::string_view what, std::source_location where) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "%s:%u:%u: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()), static_cast<int>(what.size()), what.data());
  std::abort();
}

AppContext build_context(PackedAssetTable packed) {
  AppConfig config = make_config();

  // The configuration keeps the same constant as text; the identity needs it parsed.
  auto version = support::SemVer::parse(VERSION_TEXT);
  if (!version) build_defect("the package version is not a semantic version");
  AppIdentity identity{std::string(PRODUCT_NAME), std::move(*version), std::string(), DESCRIPTION, SHORT_NAME};

  auto access = build_command_access(SITE_ADDRESS, WWW_SITE_HOST);
  if (!access) build_defect("an access pattern does not compile");

  // The cast below views the elements as bytes, and the element count equals the byte count only
  // if each is one byte wide.
  static_assert(sizeof(embedded::WINDOW_ICON_RGBA[0]) == 1);
  const DefaultWindowIcon icon{
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(embedded::WINDOW_ICON_RGBA),
                                    embedded::WINDOW_ICON_RGBA_size),
      WINDOW_ICON_SIDE, WINDOW_ICON_SIDE};
  // 32 * 32 * 4 is 4096 bytes; code that trusts width and height would otherwise read past the
  // data or show a skewed picture.
  if (icon.rgba.size() != std::size_t{WINDOW_ICON_SIDE} * WINDOW_ICON_SIDE * 4) {
    build_defect("the window icon is not 32 x 32 RGBA");
  }

  // The icon is only a view, so the embedded array stays the owner of its pixels.
  return AppContext{std::move(config), AssetStore(std::move(packed)), icon, std::move(identity), std::move(*access)};
}

}  // namespace velmora::context
