#pragma once
// Installs a bundle from a tar.gz archive held in memory: unpacked into a fresh staging folder beside the
// installed bundle, synced, then swapped in. Whatever fails, a kill included, the installed bundle stays in place
// and runnable; leftovers of an earlier attempt are cleared first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "platform/result.hpp"

namespace velmora::platform::posix {

enum class InstallStage {
  cleared,      // leftovers removed
  unpacked,     // the archive is in the staging folder
  synced,       // staging files and folders are on disk
  moved_aside,  // without RENAME_EXCHANGE only: the old bundle is renamed away, the new one not yet in place
  swapped,      // the new bundle is in place; the old tree is still beside it
  done,         // the old tree is gone
};

struct InstallOptions {
  // Called after each stage; tests use it to stop the process at a chosen point.
  std::function<void(InstallStage)> on_stage;
  // Test switch: behave as if the file system had no RENAME_EXCHANGE.
  bool no_rename_exchange = false;
  // What the archive may unpack to at most, against archives that inflate without end.
  std::uint64_t max_unpacked_bytes = std::uint64_t{4} * 1024 * 1024 * 1024;
};

// `bundle_dir` must exist. The archive holds the contents of the bundle folder (entries relative to it).
Status install_bundle(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle_dir,
                      const InstallOptions& options = {});

// Brings an interrupted install to a consistent state and removes staging and old folders and markers. Called by
// install_bundle first; safe to call at start-up.
Status clear_install_leftovers(const std::filesystem::path& bundle_dir);

}  // namespace velmora::platform::posix
