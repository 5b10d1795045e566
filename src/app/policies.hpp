#pragma once
// The site's origin and how the main window's web view treats everything else: navigation, new windows,
// media capture, the title badge and page loads.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "support/url.hpp"

namespace velmora::app {

// Schemes that open_external hands to the system; every other scheme is dropped.
inline constexpr std::array<std::string_view, 4> ExternalSchemes = {"tel", "http", "https", "mailto"};

// The built-in site address parsed; none when it does not parse.
std::optional<support::Url> parse_site_address(std::string_view address);
// Writes "site adresi" to standard error and ends the process: the built-in address is unusable.
[[noreturn]] void site_address_unusable();
// `address` parsed, or the process ends through site_address_unusable().
support::Url site_url_from(std::string_view address);
// SITE_ADDRESS, parsed afresh on every call.
support::Url site_url();

// The explicit port, else the scheme's default; none for schemes without one.
inline std::optional<std::uint16_t> EffectivePort(const support::Url& url) { return url.effective_port(); }

// SiteOrigin: same scheme, host and effective port as `site`, or https on `www_host` at any port.
bool is_allowed_url_for(const support::Url& url, const support::Url& site, std::string_view www_host);
bool is_allowed_url(const support::Url& url);

bool is_external_scheme(std::string_view scheme);
// Hands the URL to the system's default handler when its scheme is one of ExternalSchemes; errors dropped.
void open_external(const platform::AppHandle& app, const support::Url& url);

// NavigationRule: whether the web view may make this navigation: data and blob URLs, blank pages, the application's own
// pages and the site.
bool navigation_allowed(const support::Url& url, const platform::AppPages& pages);
// The navigation hook: refused URLs go to open_external.
bool on_navigation(const platform::AppHandle& app, const support::Url& url);

// NewWindowRule: a site URL opens in window `main`; anything else goes to open_external. No window is ever opened.
void on_new_window(const platform::AppHandle& app, const support::Url& url,
                   const platform::NewWindowFeatures& features);

// MediaPermissionRule: microphone only, and only while the top page is on the site; `top_url` is none when it cannot be
// read.
platform::PermissionAnswer media_permission(platform::MediaCaptureKind kind,
                                            const std::optional<support::Url>& top_url);
platform::PermissionAnswer on_media_permission_request(const platform::WindowRef& window,
                                                       platform::MediaCaptureKind kind);

// TitleBadgeRule: the badge a title asks for: the positive whole number in parentheses at its very start; none clears.
std::optional<std::int64_t> title_badge(std::string_view title);
void on_title_changed(const platform::WindowRef& window, const std::string& title);

void on_page_load(const platform::WindowRef& window, const platform::PageLoadEvent& event);

}  // namespace velmora::app
