/*
 * Routes window operations to the UI thread through two helpers, one for actions and one for
 * queries. The public methods wrap their *_impl counterpart in a lambda and pass it on, so
 * platform code need not check threads itself.
 */
#include "platform/window.hpp"

#include <future>

namespace velmora::platform {

Window::Window(std::string label, std::shared_ptr<UiThread> ui) : label_(std::move(label)), ui_(std::move(ui)) {}
Window::~Window() = default;

Status Window::act(std::function<Status(Window&)> op) {
  if (ui_->is_ui_thread()) return op(*this);
  // The captured reference keeps the window alive until the queued task runs. It requires that a
  // shared_ptr already owns the window.
  auto self = shared_from_this();
  // The operation's own status is discarded here, so off the UI thread success means only that the
  // task was queued.
  if (!ui_->post([self, op = std::move(op)] { (void)op(*self); }))
    return fail("the event loop has ended", ErrorCode::unavailable);
  return {};
}

template <class T>
Result<T> Window::query(std::function<Result<T>(Window&)> op) {
  // Running directly is essential: the UI thread would otherwise block on a task that only it can
  // run.
  if (ui_->is_ui_thread()) return op(*this);
  auto self = shared_from_this();
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  if (!ui_->post([self, promise, op = std::move(op)] { promise->set_value(op(*self)); }))
    return fail("the event loop has ended", ErrorCode::unavailable);
  return answer.get();
}

Status Window::show() { return act([](Window& w) { return w.show_impl(); }); }
Status Window::hide() { return act([](Window& w) { return w.hide_impl(); }); }
Status Window::unminimize() { return act([](Window& w) { return w.unminimize_impl(); }); }
Status Window::set_focus() { return act([](Window& w) { return w.set_focus_impl(); }); }
Status Window::set_fullscreen(bool on) {
  return act([on](Window& w) { return w.set_fullscreen_impl(on); });
}
Result<bool> Window::is_fullscreen() {
  return query<bool>([](Window& w) { return w.is_fullscreen_impl(); });
}
Status Window::set_badge_count(std::optional<std::int64_t> count) {
  return act([count](Window& w) { return w.set_badge_count_impl(count); });
}
Status Window::set_content_protected(bool on) {
  return act([on](Window& w) { return w.set_content_protected_impl(on); });
}
Status Window::navigate(const support::Url& url) {
  // The URL is captured by copy, since the caller's reference may be gone when a queued task runs.
  return act([url](Window& w) { return w.navigate_impl(url); });
}
Status Window::eval(std::string script) {
  return act([script = std::move(script)](Window& w) { return w.eval_impl(script); });
}
Status Window::set_zoom(double factor) {
  return act([factor](Window& w) { return w.set_zoom_impl(factor); });
}
Result<support::Url> Window::url() {
  return query<support::Url>([](Window& w) { return w.url_impl(); });
}

}  // namespace velmora::platform
