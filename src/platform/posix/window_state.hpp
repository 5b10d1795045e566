#pragma once
// Saved window geometry and flags, one record per window label, kept as JSON in the configuration folder.
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::platform::posix {

struct SavedWindowState {
  int width = 0, height = 0;  // inner size
  int x = 0, y = 0;           // outer position
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

using SavedWindowStates = std::map<std::string, SavedWindowState>;

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Records of a malformed document, or with fields of the wrong type or a size below one pixel, are left out.
SavedWindowStates parse_window_states(std::string_view json_text);
std::string serialise_window_states(const SavedWindowStates& states);

// True when a corner of the saved rectangle lies on one of the monitors, so that restoring the position cannot
// put the window out of reach.
bool position_is_visible(const SavedWindowState& state, std::span<const MonitorRect> monitors);

// A missing file is no saved state.
SavedWindowStates load_window_states(const std::filesystem::path& file);
Status save_window_states(const std::filesystem::path& file, const SavedWindowStates& states);

}  // namespace velmora::platform::posix
