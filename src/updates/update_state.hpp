#pragma once
// The update manager's process-wide cells: the version installed during this run, and the busy flag.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::updates {

struct UpdateState {
  std::mutex pending_mutex;
  std::optional<std::string> pending_version;  // PENDING_VERSION, behind pending_mutex
  std::atomic<bool> busy{false};               // UPDATE_BUSY
};

UpdateState& update_state();

// Copies PENDING_VERSION under its mutex.
std::optional<std::string> pending_version();
void set_pending_version(std::string version);

}  // namespace velmora::updates
