#pragma once
// The Linux shell's plain rules, free of the toolkit so that tests call them directly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace velmora::platform::lx {

inline constexpr const char* kAppScheme = "velmora";
inline constexpr const char* kAppOrigin = "velmora://localhost/";
inline constexpr const char* kBridgeHandler = "velmoraBridge";
inline constexpr const char* kDeepLinkScheme = "velmoracampus-desktop:";
inline constexpr const char* kDesktopEntry = "velmora-deveri.desktop";
inline constexpr std::size_t kMaxBridgeMessage = 1024 * 1024;

// The script that defines window.__velmoraBridge before any page script runs. The key lives only in its closure.
std::string bridge_script(std::string_view key);

// What a bridge message says, once its key is checked.
struct BridgeMessage {
  std::string command;
  nlohmann::json args;  // always an object
};
// An error text for the page, or the message. `key` is the run's key.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key);

// The asset key of an app-page URL's path: query and fragment dropped, a leading "/" added.
std::string asset_key(std::string_view path);

// A server-suggested download name reduced to one plain file name; "Dosya" when nothing usable is left.
std::string plain_file_name(std::string_view suggested);
// `folder / name`, or "stem (n).ext" with the first n from 1 that names no existing file.
std::filesystem::path unique_destination(const std::filesystem::path& folder, const std::string& name);

// "CmdOrCtrl+Shift+R" in GTK's accelerator syntax ("<Control><Shift>r"); none when it does not parse.
std::optional<std::string> gtk_accelerator(std::string_view text);

// &, < and > as entities, for notification servers that read markup.
std::string escape_markup(std::string_view text);

// The arguments that are links of the application's own scheme, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// One argument of a desktop entry's Exec key, quoted as the Desktop Entry Specification requires.
std::string quote_exec_argument(std::string_view argument);
std::string autostart_entry(std::string_view name, const std::filesystem::path& program,
                            const std::vector<std::string>& args);
// False when the entry switches itself off (Hidden=true).
bool entry_is_active(std::string_view entry_text);

// Saved window geometry, one record per window label.
struct SavedWindow {
  int width = 0, height = 0;  // inner size
  int x = 0, y = 0;           // outer position
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};
using SavedWindows = std::map<std::string, SavedWindow>;
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
// Malformed records (wrong types, sizes below one pixel) are left out.
SavedWindows parse_saved_windows(std::string_view json_text);
std::string serialise_saved_windows(const SavedWindows& windows);
// True when a corner of the saved window lies on one of the monitors.
bool corner_on_monitor(const SavedWindow& window, std::span<const Rect> monitors);

// Writes through a temporary file in the same folder and a rename; creates the folder.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap = 1024 * 1024);

// True when the bytes are a PNG signature and whole chunks up to and including IEND. The toolkit's loader accepts
// a file cut inside its image data and hands back a partly blank image.
bool png_is_complete(std::span<const std::uint8_t> bytes);

// Lower-case hex of `bytes` random bytes from the system.
std::string random_hex(std::size_t bytes);

}  // namespace velmora::platform::lx
