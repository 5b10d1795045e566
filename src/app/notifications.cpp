/*
 * Posts notifications and reacts to clicks on them, with the identifier string as the link between
 * the two: a page notification carries its number there, and the click handler parses it back out
 * and hands it to the page as a script. Before that, prepare_notifications installs the delegate
 * that receives the clicks, keeps a reference to it in a mutex-guarded cell and asks for
 * permission. Posting errors and the permission result are written to standard error and go no
 * further.
 */
#include "app/notifications.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "app/deep_links.hpp"
#include "app/shared_app.hpp"

namespace velmora::app {
namespace {

// Used both to build and to recognise page identifiers. The application's own begin with "qz-",
// which does not match it.
constexpr std::string_view PAGE_PREFIX = "qzpage-";

// One write per line, so lines from different threads do not interleave; a failed write is ignored.
void write_stderr_line(const std::string& line) {
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
}

std::shared_ptr<platform::NotificationDelegate> make_delegate() { return std::make_shared<QZNotificationDelegate>(); }

std::mutex delegate_mutex;
std::shared_ptr<platform::NotificationDelegate> delegate_cell;  // NOTIFICATION_DELEGATE

void store_notification_delegate(std::shared_ptr<platform::NotificationDelegate> delegate) {
  const std::lock_guard lock(delegate_mutex);
  if (!delegate_cell) delegate_cell = std::move(delegate);  // the first value stays
}

}  // namespace

Nanos nanos_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return 0;
  // Widened before multiplying, so the product is formed in Nanos: 1 second and 5 nanoseconds give
  // 1000000005.
  return static_cast<Nanos>(seconds) * 1'000'000'000u + static_cast<Nanos>(nanoseconds);
}

Nanos now_nanos() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return nanos_since_epoch(now.tv_sec, now.tv_nsec);
}

std::string nanos_text(Nanos value) {
  // The loop below writes no digit for zero, so zero is handled here.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::string app_notification_id(Nanos ns) { return "qz-" + nanos_text(ns); }

// Id 7 at time 42 gives "qzpage-7-42"; the time keeps repeated uses of one id apart.
std::string page_notification_id(std::uint32_t id, Nanos ns) {
  return std::string(PAGE_PREFIX) + std::to_string(id) + "-" + nanos_text(ns);
}

std::optional<std::uint32_t> parse_page_notification_id(std::string_view identifier) {
  if (!identifier.starts_with(PAGE_PREFIX)) return std::nullopt;
  std::string_view part = identifier.substr(PAGE_PREFIX.size());
  // Keeps what stands before the next dash, or everything if there is none: "7-42" becomes "7".
  // One leading plus sign is accepted, and an empty part is refused.
  part = part.substr(0, part.find('-'));
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // 4294967295 passes and 4294967296 is refused.
    if (value > 0xffff'ffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The guard makes the script do nothing on a page that has not defined the function. The id is a
// number, so only digits are inserted into the script.
std::string click_script(std::uint32_t id) {
  const std::string number = std::to_string(id);
  return "window.__qzNotifyClick && window.__qzNotifyClick(" + number + ")";
}

void notification_completion(const std::optional<platform::NotificationError>& error) {
  if (error) write_stderr_line("bildirim gösterilemedi: " + error->description + "\n");
}

// A refusal with an error reads "bildirim izni: false (1 text)", where 1 is the error's code and
// text its description.
void on_notification_permission_result(bool granted, const std::optional<platform::NotificationError>& error) {
  std::string line = "bildirim izni: ";
  line.append(granted ? "true" : "false");
  if (error) line.append(" (").append(std::to_string(error->code)).append(" ").append(error->description).append(")");
  line.push_back('\n');
  write_stderr_line(line);
}

// The window comes forward for any identifier; only a page identifier also runs the script. `done`
// is called last, and also when there is no application.
void handle_notification_response(const platform::AppHandle* app, const std::string& identifier,
                                  const std::function<void()>& done) {
  if (app != nullptr && *app) {
    show_main_window(*app);
    if (const auto id = parse_page_notification_id(identifier)) {
      if (const auto window = (*app)->get_window("main")) (void)window->eval(click_script(*id));
    }
  }
  if (done) done();
}

void QZNotificationDelegate::will_present(const platform::NotificationRequest&, std::function<void(unsigned)> done) {
  // Shown as a banner, kept in the list and sounded, also while the application is in front; no badge.
  if (done) done(platform::kPresentBanner | platform::kPresentList | platform::kPresentSound);
}

void QZNotificationDelegate::did_receive_response(const std::string& identifier, std::function<void()> done) {
  handle_notification_response(shared_app(), identifier, done);
}

// Later calls return the same record, which lives until the program ends.
const NotificationDelegateClass& register_notification_delegate_class() {
  static std::once_flag once;
  static const NotificationDelegateClass* registered = nullptr;  // NOTIFICATION_DELEGATE_CLASS
  std::call_once(once, [] {
    static const NotificationDelegateClass cls{"QZNotificationDelegate", &make_delegate};
    registered = &cls;
  });
  return *registered;
}

// The caller gets its own shared reference, which stays valid after the lock is released.
std::shared_ptr<platform::NotificationDelegate> notification_delegate() {
  const std::lock_guard lock(delegate_mutex);
  return delegate_cell;
}

void prepare_notifications(const platform::AppHandle& app) {
  // Does nothing without an application or away from the main thread.
  if (!app || !app->is_main_thread()) return;
  platform::NotificationCenter& center = app->notifications();
  const NotificationDelegateClass& cls = register_notification_delegate_class();
  auto delegate = cls.make();
  center.set_delegate(delegate);
  store_notification_delegate(std::move(delegate));
  // Asked on every start; the answer changes nothing, notifications are posted whatever it says.
  center.request_authorization(platform::kAuthBadge | platform::kAuthSound | platform::kAuthAlert,
                               [](bool granted, std::optional<platform::NotificationError> error) {
                                 on_notification_permission_result(granted, error);
                               });
}

void post_notification(const platform::AppHandle& app, const std::string& title, const std::string& body,
                       const std::string& identifier) {
  if (!app) return;
  platform::NotificationRequest request{identifier, title, body, true};
  app->notifications().add(std::move(request),
                           [](std::optional<platform::NotificationError> error) { notification_completion(error); });
}

// This identifier holds no page number, so a click on it runs no script.
void notify(const platform::AppHandle& app, const std::string& title, const std::string& body) {
  post_notification(app, title, body, app_notification_id(now_nanos()));
}

}  // namespace velmora::app
