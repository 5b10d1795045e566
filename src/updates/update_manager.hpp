#pragma once
// Starting update checks: the background loop at start-up and the check the tray asks for.
#include "platform/shell.hpp"

namespace velmora::updates {

// Spawns `update_loop` detached on the shell's async run time; called once by the set-up hook.
void spawn_startup_update_task(const platform::AppHandle& app);

// Spawns one `manual_update_check_task` detached and returns at once; every call starts a new check.
void start_manual_update_check(const platform::AppHandle& app);

}  // namespace velmora::updates
