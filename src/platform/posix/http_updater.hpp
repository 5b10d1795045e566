#pragma once
// The updater over HTTP: reads the release manifest, downloads the archive into memory, verifies its Minisign
// signature and installs it into the bundle folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/services.hpp"

namespace velmora::platform::posix {

struct UpdaterLimits {
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_archive_bytes = 512 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
};

// The platform key looked up under the manifest's "platforms".
inline constexpr const char* kUpdatePlatformKey = "linux-x86_64";

// `updater_block` is the "updater" configuration block: {"endpoints": [url], "pubkey": base64}. Fails when the
// block does not have that form or the endpoint is not https (loopback hosts excepted).
Result<std::unique_ptr<Updater>> make_http_updater(const nlohmann::json& updater_block, std::string current_version,
                                                   std::filesystem::path bundle_dir, UpdaterLimits limits = {});

// The installed bundle of a program laid out as <bundle>/bin/<program>: the folder above "bin". Any other layout,
// and a shared prefix such as /usr or /usr/local, has no bundle to replace.
Result<std::filesystem::path> installed_bundle_dir(const std::filesystem::path& exe);

// True for https URLs, and for http URLs whose host is "localhost", in 127.0.0.0/8, or ::1.
bool is_acceptable_update_url(const std::string& url);

}  // namespace velmora::platform::posix
