/*
 * Builds one process-wide state object on first use and guards its pending version with a mutex,
 * so readers get a copy while writers replace it.
 */
#include "updates/update_state.hpp"

namespace velmora::updates {

UpdateState& update_state() {
  static UpdateState state;
  return state;
}

std::optional<std::string> pending_version() {
  auto& state = update_state();
  std::lock_guard lock(state.pending_mutex);
  return state.pending_version;
}

void set_pending_version(std::string version) {
  auto& state = update_state();
  std::lock_guard lock(state.pending_mutex);
  state.pending_version = std::move(version);
}

}  // namespace velmora::updates
