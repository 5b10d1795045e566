// The assembled application context: configuration, package information, window icon and the build settings.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "velmora/settings.hpp"

namespace velmora::context {
namespace {

// Checks the assembled context and the build settings against literal values, so a change to
// either must be made here too. The context is built from the packed asset table on first use and
// kept in a function-local static; the config, identity, icon and access tests read that one const
// object and can run in any order. The build-setting tests parse their constants directly. Two
// helpers, for raw file bytes and base64, feed the icon and key tests.
const AppContext& context() {
  static const AppContext built = build_context(packed_asset_table());
  return built;
}

// Binary mode keeps the bytes unchanged. A file that can't be opened yields an empty vector, which
// the icon test then sees as a mismatch with its 4096 bytes.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = std::move(content).str();
  return {bytes.begin(), bytes.end()};
}

// Sizing the output by the text length is ample, as base64 packs three bytes into four characters:
// the 152-character key needs at most 114.
std::vector<std::uint8_t> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t size = 0;
  // With no ignore set and no end pointer, libsodium rejects any character outside the alphabet, a
  // newline included, and any trailing text. Callers must strip line ends first.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(size);
  return out;
}

TEST(AppConfigRecord, IdentityWindowsAndSecurity) {
  const AppConfig& config = context().config;
  EXPECT_EQ(config.product_name, "Velmora Deveri");
  EXPECT_EQ(config.version, "1.0.5");
  EXPECT_EQ(config.identifier, "com.velmoracampus.desktop");
  EXPECT_TRUE(config.windows.empty());
  EXPECT_FALSE(config.tray_icon.has_value());
  ASSERT_EQ(config.security.capabilities.size(), 1u);
  EXPECT_EQ(config.security.capabilities[0].name, "site");
  EXPECT_FALSE(config.security.content_security_policy.has_value());
  EXPECT_FALSE(config.security.dev_content_security_policy.has_value());
  EXPECT_FALSE(config.security.freeze_prototype);
  EXPECT_FALSE(config.security.asset_protocol);
  EXPECT_TRUE(config.security.asset_protocol_scope.empty());
  EXPECT_FALSE(config.security.global_api);
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.png"}));
}

TEST(AppConfigRecord, PluginBlocksFoundByName) {
  const auto& plugins = context().config.plugins;
  // With the size fixed at two, the two at() lookups below account for every plugin block.
  ASSERT_EQ(plugins.size(), 2u);
  for (const char* absent : {"single-instance", "window-state", "autostart", "opener", "dialog", ""}) {
    EXPECT_EQ(plugins.count(absent), 0u) << absent;
  }
  // Compared as parsed JSON, so key order and spacing don't matter; at() throws, and so fails the
  // test, if the block is gone.
  EXPECT_EQ(plugins.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["velmoracampus-desktop"]}})"));

  const nlohmann::json& updater = plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_EQ(updater.at("endpoints")[0], std::string(UPDATE_ENDPOINT));
  EXPECT_EQ(updater.at("pubkey"), std::string(UPDATE_PUBKEY));
}

TEST(BuildSettings, UpdateEndpointIsHttpsOnTheSiteHost) {
  const auto site = support::Url::parse(SITE_ADDRESS);
  const auto endpoint = support::Url::parse(UPDATE_ENDPOINT);
  ASSERT_TRUE(site.has_value());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->scheme(), "https");
  // Ties the two constants together: moving the site to another host without the update endpoint
  // fails here.
  EXPECT_EQ(endpoint->hostname(), site->hostname());
  EXPECT_FALSE(endpoint->port_number().has_value());
  EXPECT_EQ(endpoint->pathname(), "/indir/dosya/mac/latest.json");
  EXPECT_FALSE(endpoint->query().has_value());
  EXPECT_EQ(site->pathname(), "/");
}

TEST(BuildSettings, PublicKeyIsAMinisignKeyFile) {
  // The decoded file is 113 bytes: a 39-byte prefix, 16 hex digits and a newline, then 56 base64
  // characters and a newline. Base64 turns 113 bytes into 38 groups of four, which is 152.
  ASSERT_EQ(UPDATE_PUBKEY.size(), 152u);
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::vector<std::uint8_t> file = base64_decode(UPDATE_PUBKEY);
  const std::string text(file.begin(), file.end());
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = text.substr(0, newline);
  std::string key_line = text.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with('\n'));
  key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos);

  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix));
  const std::vector<std::uint8_t> key = base64_decode(key_line);
  // Two algorithm bytes, an eight-byte key id and a 32-byte Ed25519 public key.
  ASSERT_EQ(key.size(), 2u + 8u + 32u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment names the key id, printed as the little-endian 64-bit number it is.
  char id[17];
  std::uint64_t value = 0;
  // Runs from the highest byte down, so the first stored id byte ends up lowest: 01 followed by
  // seven zero bytes gives 0000000000000001.
  for (int i = 7; i >= 0; --i) value = (value << 8) | key[2 + static_cast<std::size_t>(i)];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(value));
  EXPECT_EQ(comment.substr(prefix.size()), id);
}

TEST(AppIdentityRecord, PackageInformation) {
  const AppIdentity& identity = context().identity;
  EXPECT_EQ(identity.name, "Velmora Deveri");
  EXPECT_EQ(identity.version.to_string(), "1.0.5");
  EXPECT_EQ(identity.version.major(), 1u);
  EXPECT_EQ(identity.version.minor(), 0u);
  EXPECT_EQ(identity.version.patch(), 5u);
  EXPECT_TRUE(identity.version.pre().empty());
  EXPECT_TRUE(identity.version.build().empty());
  const auto expected = support::SemVer::parse("1.0.5");
  ASSERT_TRUE(expected.has_value());
  EXPECT_TRUE((identity.version <=> *expected) == 0);
  // SemVer precedence ignores build metadata, but this comparison must tell 1.0.5+build.1 from
  // 1.0.5.
  for (const char* other : {"1.0.5-rc.1", "1.0.5+build.1", "1.0.4", "1.0.6"}) {
    SCOPED_TRACE(other);
    const auto parsed = support::SemVer::parse(other);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE((identity.version <=> *parsed) == 0);
  }
  EXPECT_TRUE(identity.authors.empty());
  EXPECT_EQ(identity.description, "Velmora Deveri");
  EXPECT_EQ(identity.short_name, "velmora-deveri");
  EXPECT_EQ(identity.version.to_string(), context().config.version);
}

TEST(DefaultWindowIconRecord, PixelsOfTheCommittedIcon) {
  const DefaultWindowIcon& icon = context().window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const std::vector<std::uint8_t> raw = read_file(std::string(VELMORA_SOURCE_DIR) + "/icons/32x32.rgba");
  EXPECT_EQ(std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()), raw);

  // The raw pixels are those of the committed PNG, as ImageMagick reads it.
  const std::string command = "convert '" + std::string(VELMORA_SOURCE_DIR) + "/icons/32x32.png' -depth 8 rgba:-";
  // popen succeeds even if convert is missing, as only the shell has to start; that case shows up
  // below as zero bytes read. The deleter closes the pipe on each way out.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  // Twice the expected 4096 bytes, so an oversized output fails the comparison instead of being
  // cut to fit.
  std::vector<std::uint8_t> converted(8192);
  const std::size_t got = std::fread(converted.data(), 1, converted.size(), pipe.get());
  converted.resize(got);
  if (got == 0) GTEST_SKIP() << "ImageMagick is not available";
  EXPECT_EQ(converted, raw);
}

TEST(AppContextRecord, AssetsAndAccessAreWired) {
  EXPECT_TRUE(context().assets.lookup("/index.html").has_value());
  EXPECT_EQ(context().access.access_list.size(), 6u);
  // The same command must pass for an app page, which carries no URL, and for a page of the site.
  EXPECT_TRUE(context().access.check("desktop_info", CallerOrigin{true, ""}, "main", "main").has_value());
  EXPECT_TRUE(context()
                  .access.check("desktop_info", CallerOrigin{false, std::string(SITE_ADDRESS) + "/x"}, "main", "main")
                  .has_value());
}

TEST(BuildDefectDeathTest, NamesTheSourceLocation) {
  // Runs in a child process that must die, and the pattern is searched for in its stderr. The
  // location has to be in this file, where the call is made, not where build_defect is defined.
  EXPECT_DEATH(build_defect("probe failure"), "context_test\\.cpp:[0-9]+:[0-9]+: probe failure");
}

}  // namespace
}  // namespace velmora::context
