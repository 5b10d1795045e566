#pragma once
// Native notifications: posting, the delegate that routes clicks back to the page, and the set-up step.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services.hpp"
#include "platform/shell.hpp"

namespace velmora::app {

__extension__ typedef unsigned __int128 Nanos;

// Nanoseconds since 1970-01-01 00:00:00 UTC on the real-time clock; 0 before the epoch.
Nanos now_nanos();
// A real-time clock reading as that count; 0 for a reading before the epoch.
Nanos nanos_since_epoch(std::int64_t seconds, std::int64_t nanoseconds);
// Decimal text without leading zeros ("0" for zero).
std::string nanos_text(Nanos value);

// "qz-{ns}" and "qzpage-{id}-{ns}".
std::string app_notification_id(Nanos ns);
std::string page_notification_id(std::uint32_t id, Nanos ns);
// The page id of a "qzpage-" identifier; none for any other identifier.
std::optional<std::uint32_t> parse_page_notification_id(std::string_view identifier);
// The script that hands a click back to the page.
std::string click_script(std::uint32_t id);

// Completion of every notification request and of the authorisation request: one line on standard error.
void notification_completion(const std::optional<platform::NotificationError>& error);
void on_notification_permission_result(bool granted, const std::optional<platform::NotificationError>& error);

// What a click does: bring window `main` forward, hand a page notification's id to the page, then `done`,
// exactly once. `app` is null before the shared handle is set; then only `done` runs.
void handle_notification_response(const platform::AppHandle* app, const std::string& identifier,
                                  const std::function<void()>& done);

class QZNotificationDelegate : public platform::NotificationDelegate {
 public:
  void will_present(const platform::NotificationRequest& notification, std::function<void(unsigned)> done) override;
  void did_receive_response(const std::string& identifier, std::function<void()> done) override;
};

// The delegate class, made once per process (further calls return the same one).
struct NotificationDelegateClass {
  std::string_view name;
  std::shared_ptr<platform::NotificationDelegate> (*make)();
};
const NotificationDelegateClass& register_notification_delegate_class();

// NOTIFICATION_DELEGATE: the installed delegate, null before preparation; the first value stays.
std::shared_ptr<platform::NotificationDelegate> notification_delegate();

// Set-up step: on the main thread only, install one delegate and ask for permission (badge, sound, alert).
void prepare_notifications(const platform::AppHandle& app);
// Posts an application notice with a fresh "qz-" identifier.
void notify(const platform::AppHandle& app, const std::string& title, const std::string& body);
// Posts one notification with the default sound; returns at once.
void post_notification(const platform::AppHandle& app, const std::string& title, const std::string& body,
                       const std::string& identifier);

}  // namespace velmora::app
