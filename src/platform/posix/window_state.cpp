/*
 * Converts window records between a map keyed by label and a JSON object, and tells whether a
 * saved rectangle still touches a monitor. Loading reads the file and goes through
 * parse_window_states, which drops bad records one by one; saving serialises the whole map and
 * leaves the writing to write_file_atomically. Applying a state to a window is left to the caller.
 */
#include "platform/posix/window_state.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/posix/xdg_autostart.hpp"

namespace velmora::platform::posix {

namespace {

// The saved file may come from an older version or be edited by hand: read only what has the expected type.
bool read_int(const nlohmann::json& object, const char* key, int& out) {
  // A missing key fails here, unlike in read_bool, so size and position are required. A value
  // written as 800.0 is a floating number and fails too.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  auto value = it->get<std::int64_t>();
  // The range is tested on 64 bits before the cast, so 3000000000 is rejected rather than wrapped.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(value);
  return true;
}

bool read_bool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;  // flags default when absent
  // A flag that is present with another type, such as 1 for true, rejects the whole record.
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The right and bottom edges are exclusive: a monitor at x 0 with width 1920 covers 0 to 1919. The
// sum is made in long, which is wider than int on 64-bit Linux.
bool contains(const MonitorRect& monitor, long x, long y) {
  return x >= monitor.x && y >= monitor.y && x < static_cast<long>(monitor.x) + monitor.width &&
         y < static_cast<long>(monitor.y) + monitor.height;
}

}  // namespace

SavedWindowStates parse_window_states(std::string_view json_text) {
  SavedWindowStates states;
  // With exceptions switched off, a syntax error gives a discarded value, and the result is an
  // empty map.
  auto document = nlohmann::json::parse(json_text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return states;
  for (const auto& [label, record] : document.items()) {
    if (!record.is_object()) continue;
    // Fresh for each record, so fields read before a failure do not leak into the next one.
    SavedWindowState state;
    bool ok = read_int(record, "width", state.width) && read_int(record, "height", state.height) &&
              read_int(record, "x", state.x) && read_int(record, "y", state.y) &&
              read_bool(record, "maximized", state.maximized) && read_bool(record, "visible", state.visible) &&
              read_bool(record, "decorated", state.decorated) && read_bool(record, "fullscreen", state.fullscreen);
    if (!ok || state.width < 1 || state.height < 1) continue;
    states.emplace(label, state);
  }
  return states;
}

std::string serialise_window_states(const SavedWindowStates& states) {
  // Starts as an object so that an empty map gives "{}", not "null". Labels must be valid UTF-8,
  // as dump throws otherwise.
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [label, state] : states) {
    document[label] = {{"width", state.width},
                       {"height", state.height},
                       {"x", state.x},
                       {"y", state.y},
                       {"maximized", state.maximized},
                       {"visible", state.visible},
                       {"decorated", state.decorated},
                       {"fullscreen", state.fullscreen}};
  }
  return document.dump();
}

bool position_is_visible(const SavedWindowState& state, std::span<const MonitorRect> monitors) {
  const long left = state.x, top = state.y;
  // The last pixel is inclusive, hence the minus one: x 1800 with width 400 ends at 2199. On a
  // 1920 wide monitor the left corners can still match. An empty monitor list gives false.
  const long right = left + state.width - 1, bottom = top + state.height - 1;
  for (const auto& monitor : monitors) {
    if (contains(monitor, left, top) || contains(monitor, right, top) || contains(monitor, left, bottom) ||
        contains(monitor, right, bottom))
      return true;
  }
  return false;
}

SavedWindowStates load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened for another reason is treated like a missing one.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_window_states(text.str());
}

// The document holds just the given records, so the caller passes every window it wants kept.
Status save_window_states(const std::filesystem::path& file, const SavedWindowStates& states) {
  return write_file_atomically(file, serialise_window_states(states));
}

}  // namespace velmora::platform::posix
