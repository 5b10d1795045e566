/*
 * Turns a close request on window `main` into hiding it, so the application keeps running.
 */
#include "app/window_close.hpp"

#include <system_error>
#include <thread>

namespace velmora::app {

void on_main_window_event(const platform::WindowRef& window, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested || !window || window->label() != "main") return;
  if (event.close_request) event.close_request->prevent_close();
  // An unreadable full-screen state counts as not full screen, so the window is hidden at once.
  const bool fullscreen = window->is_fullscreen().value_or(false);
  if (!fullscreen) {
    (void)window->hide();
    return;
  }
  (void)window->set_fullscreen(false);
  try {
    // Detached, so the event handler returns without waiting out the 900 ms; the thread receives
    // its own copy of the window reference.
    std::thread(hide_after_fullscreen_exit, window).detach();
  } catch (const std::system_error&) {
    // No thread to wait on: hiding at once still keeps the application running.
    (void)window->hide();
  }
}

void hide_after_fullscreen_exit(platform::WindowRef window) {
  std::this_thread::sleep_for(FULLSCREEN_EXIT_DELAY);
  (void)window->hide();
}

}  // namespace velmora::app
