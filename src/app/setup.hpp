#pragma once
// The set-up hook: everything the user sees, built once when the event loop starts.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/downloads.hpp"
#include "platform/shell.hpp"
#include "support/url.hpp"

namespace velmora::app {

// True when one argument, the program path included, is exactly "--gizli".
bool hidden_flag(const std::vector<std::string>& args);

// "index.html?site=" and the site's serialised URL, form-urlencoded.
platform::AppPageUrl start_page_url_for(const support::Url& site);
platform::AppPageUrl StartPageUrl();

std::string AppUserAgent(std::string_view version);

// Window `main` with its web view and its six hooks.
platform::WindowSpec MainWindowSpec(const platform::AppHandle& app, const std::string& version, bool hidden,
                                    const std::shared_ptr<DownloadDestinations>& downloads);

// A copy run from a translocated folder or a mounted volume cannot be updated in place.
bool is_translocated_path(std::string_view path);
platform::MessageDialogSpec MoveToApplicationsDialog();
// Shows the warning when the executable's path (invalid UTF-8 replaced; empty when unknown) calls for it.
void warn_if_translocated(const platform::AppHandle& app);

// Errors of window, menu and tray creation end it; every other step drops its failures.
platform::Status setup_application(const platform::AppHandle& app,
                                   const std::shared_ptr<DownloadDestinations>& downloads);

}  // namespace velmora::app
