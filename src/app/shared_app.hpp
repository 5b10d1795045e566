#pragma once
// SHARED_APP: a copy of the shell handle, set once by the set-up hook, read by the notification delegate.
#include "platform/shell.hpp"

namespace velmora::app {

// Stores the handle when the cell is empty; the first value stays.
void set_shared_app(const platform::AppHandle& app);
// The stored handle, or null before the set-up hook ran.
const platform::AppHandle* shared_app();

}  // namespace velmora::app
