/*
 * Decides what the web view may do, measured against the site address, which is parsed again for
 * each decision. A navigation or new window that is refused goes on to open_external, which drops
 * schemes it does not list. Microphone requests are judged by the window's top URL. Titles are
 * parsed for a leading count that becomes the badge. The hooks hold no state of their own, so each
 * call depends only on its arguments, the shell and the built-in address.
 */
#include "app/policies.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "support/text.hpp"
#include "velmora/settings.hpp"

namespace velmora::app {

std::optional<support::Url> parse_site_address(std::string_view address) { return support::Url::parse(address); }

void site_address_unusable() {
  std::fputs("site adresi\n", stderr);
  std::fflush(stderr);
  // Callers may be on any thread, inside the event loop: end without running static destructors.
  std::_Exit(EXIT_FAILURE);
}

support::Url site_url_from(std::string_view address) {
  auto parsed = parse_site_address(address);
  // site_address_unusable never returns, so the dereference below always has a value.
  if (!parsed) site_address_unusable();
  return std::move(*parsed);
}

support::Url site_url() { return site_url_from(SITE_ADDRESS); }

bool is_allowed_url_for(const support::Url& url, const support::Url& site, std::string_view www_host) {
  // Two URLs without a host count as the same host, and hostname() is compared only when both have
  // one.
  const bool same_host = url.has_host() == site.has_host() && (!url.has_host() || url.hostname() == site.hostname());
  // Ports compare as optionals: https with an explicit 443 equals https with none written, and two
  // schemes without a default port match as none.
  if (url.scheme() == site.scheme() && same_host && EffectivePort(url) == EffectivePort(site)) return true;
  return url.scheme() == "https" && url.has_host() && url.hostname() == www_host;
}

bool is_allowed_url(const support::Url& url) { return is_allowed_url_for(url, site_url(), WWW_SITE_HOST); }

bool is_external_scheme(std::string_view scheme) {
  return std::find(ExternalSchemes.begin(), ExternalSchemes.end(), scheme) != ExternalSchemes.end();
}

void open_external(const platform::AppHandle& app, const support::Url& url) {
  if (!is_external_scheme(url.scheme())) return;
  (void)app->opener().open_url(url.href());
}

bool navigation_allowed(const support::Url& url, const platform::AppPages& pages) {
  const std::string& scheme = url.scheme();
  if (scheme == "blob" || scheme == "data") return true;
  if (scheme == "about" || scheme == pages.scheme) return true;
  if (pages.http_host && url.has_host() && url.hostname() == *pages.http_host) return true;
  // Tested last because it parses the site address again; an unusable address ends the process
  // even from here.
  return is_allowed_url(url);
}

bool on_navigation(const platform::AppHandle& app, const support::Url& url) {
  if (navigation_allowed(url, app->app_pages())) return true;
  // A refused mailto link, for example, opens in the system's handler while the page stays where
  // it is.
  open_external(app, url);
  return false;
}

void on_new_window(const platform::AppHandle& app, const support::Url& url, const platform::NewWindowFeatures&) {
  if (!is_allowed_url(url)) {
    open_external(app, url);
    return;
  }
  // Without a window `main` the request is dropped; a navigation error is dropped too.
  if (auto main = app->get_window("main")) (void)main->navigate(url);
}

platform::PermissionAnswer media_permission(platform::MediaCaptureKind kind,
                                            const std::optional<support::Url>& top_url) {
  if (kind != platform::MediaCaptureKind::microphone) return platform::PermissionAnswer::deny;
  if (top_url && is_allowed_url(*top_url)) return platform::PermissionAnswer::grant;
  return platform::PermissionAnswer::deny;
}

platform::PermissionAnswer on_media_permission_request(const platform::WindowRef& window,
                                                       platform::MediaCaptureKind kind) {
  if (kind != platform::MediaCaptureKind::microphone || !window) return platform::PermissionAnswer::deny;
  // The top page decides, never the frame that asks.
  auto url = window->url();
  // A failed read of the URL becomes none, which media_permission answers with deny.
  return media_permission(kind, url ? std::optional<support::Url>(std::move(*url)) : std::nullopt);
}

namespace {
// A signed 64-bit decimal: an optional sign, then one or more ASCII digits and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // The emptiness test rejects a lone sign, and a second sign as in "+-5" fails the digit test.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits beyond the 64-bit range, such as 9223372036854775808, set an error here and give none
  // instead of a wrapped number.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::int64_t> title_badge(std::string_view title) {
  if (title.empty() || title.front() != '(') return std::nullopt;
  const auto close = title.find(')', 1);
  if (close == std::string_view::npos) return std::nullopt;
  // "(12) Inbox" has its closing parenthesis at index 3, so substr(1, 2) yields "12" and the badge
  // is 12. "( 3 )" is trimmed to 3, while "()" leaves no digits and gives none.
  const auto count = parse_i64(support::trim_unicode_whitespace(title.substr(1, close - 1)));
  if (!count || *count <= 0) return std::nullopt;
  return count;
}

void on_title_changed(const platform::WindowRef& window, const std::string& title) {
  if (window) (void)window->set_badge_count(title_badge(title));
}

void on_page_load(const platform::WindowRef&, const platform::PageLoadEvent&) {}

}  // namespace velmora::app
