#pragma once
// The few places where WebKitGTK API generations differ, kept together. We build against the 4.1 API (GTK 3);
// the 6.0 API (GTK 4) takes paths where 4.1 takes URIs and has a separate network session object.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "platform/gtk/gobject_ptr.hpp"

namespace velmora::platform::gtk::compat {

// 4.1 takes a file URI for the download destination; 6.0 takes a path.
inline void set_download_destination(WebKitDownload* download, const std::filesystem::path& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (uri) webkit_download_set_destination(download, uri.get());
}

// 4.1 keeps persistent storage on a website data manager handed to a web context; downloads are signalled by the
// context. (6.0: webkit_network_session_new(data, cache) and the session's download-started.)
inline GObjectPtr<WebKitWebContext> new_persistent_context(const std::string& data_dir, const std::string& cache_dir) {
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  return GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
}

}  // namespace velmora::platform::gtk::compat
