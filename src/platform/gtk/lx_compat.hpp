#pragma once
// The places where WebKitGTK API generations differ, in one header. We build on the 4.1 API (GTK 3); the 6.0 API
// (GTK 4) has a network session object for storage and downloads, and takes paths where 4.1 takes URIs.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "platform/gtk/lx_gobject.hpp"

namespace velmora::platform::lx::compat {

// 4.1 wants a file URI for the destination.
inline void set_download_destination(WebKitDownload* download, const std::filesystem::path& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (uri) webkit_download_set_destination(download, uri.get());
}

// 4.1 keeps persistent storage on a website data manager given to a web context, which also signals downloads.
inline GObjectPtr<WebKitWebContext> new_persistent_context(const std::string& data_dir, const std::string& cache_dir) {
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  return GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
}

// The object whose "download-started" signal reports every download of the context's views.
inline GObject* download_source(WebKitWebContext* context) { return G_OBJECT(context); }

}  // namespace velmora::platform::lx::compat
