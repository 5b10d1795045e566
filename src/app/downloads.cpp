#include "app/downloads.hpp"

#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "app/notifications.hpp"
#include "support/text.hpp"

namespace velmora::app {

// Locking fails only with a system error (std::system_error); then nothing is recorded, or nothing found.
void DownloadDestinations::remember(std::string url, std::filesystem::path destination) {
  try {
    const std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(url), std::move(destination));
  } catch (const std::system_error&) {
  }
}

std::optional<std::filesystem::path> DownloadDestinations::take(const std::string& url) {
  try {
    const std::lock_guard lock(mutex_);
    auto node = entries_.extract(url);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string shown_name(const std::optional<std::filesystem::path>& destination) {
  static constexpr std::string_view fallback = "Dosya";
  if (!destination) return std::string(fallback);
  // The last normal component: separators and "." components do not count, ".." and a root have no name.
  const std::string_view bytes = destination->native();
  std::string_view last;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('/', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view component = bytes.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::string(fallback);
  return support::decode_utf8_lossy(last);
}

bool on_download(const platform::AppHandle& app, DownloadDestinations& destinations, const platform::WindowRef&,
                 platform::DownloadEvent& event) {
  if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
    destinations.remember(requested->url.href(), requested->destination);
    return true;
  }
  const auto& finished = std::get<platform::DownloadFinished>(event);
  // The finished event carries no path on this platform: the destination comes from the request.
  const auto destination = destinations.take(finished.url.href());
  const std::string name = shown_name(destination);
  if (finished.success) {
    notify(app, "İndirildi", name + " İndirilenler klasörüne kaydedildi.");
    if (destination) (void)app->opener().reveal(*destination);
  } else {
    notify(app, "İndirilemedi", name + " indirilemedi. Tekrar dene.");
  }
  return true;
}

}  // namespace velmora::app
