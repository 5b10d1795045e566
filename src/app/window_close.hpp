#pragma once
// Closing window `main` only hides it; a full-screen window leaves full screen first.
#include <chrono>

#include "platform/shell.hpp"

namespace velmora::app {

// How long a window that leaves full screen is given before it is hidden: the system's animation.
inline constexpr std::chrono::nanoseconds FULLSCREEN_EXIT_DELAY{900'000'000};

void on_main_window_event(const platform::WindowRef& window, const platform::WindowEvent& event);
// The delay thread's body: sleeps FULLSCREEN_EXIT_DELAY, then hides the window.
void hide_after_fullscreen_exit(platform::WindowRef window);

}  // namespace velmora::app
