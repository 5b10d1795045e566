#pragma once
// Downloads: remember each destination when requested, announce and reveal it when finished.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "platform/types.hpp"
#include "platform/window.hpp"

namespace velmora::app {

// URL text -> proposed destination, for downloads that have not finished yet. A std::mutex is not poisoned
// when a holder fails, so the map never becomes unusable that way; a lock that cannot be taken at all
// records nothing and finds nothing.
class DownloadDestinations {
 public:
  // Replaces an entry with the same key.
  void remember(std::string url, std::filesystem::path destination);
  // Removes and returns the entry for `url`, if any.
  std::optional<std::filesystem::path> take(const std::string& url);

 private:
  std::mutex mutex_;
  std::map<std::string, std::filesystem::path> entries_;
};

// The text that stands for the file in a notification: the destination's last component, decoded lossily
// as UTF-8; "Dosya" when there is none.
std::string shown_name(const std::optional<std::filesystem::path>& destination);

// The download hook: true for both events; never changes the destination.
bool on_download(const platform::AppHandle& app, DownloadDestinations& destinations, const platform::WindowRef& window,
                 platform::DownloadEvent& event);

}  // namespace velmora::app
