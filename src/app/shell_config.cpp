/*
 * Copies the names, version, plug-ins and icon out of the context, while asset lookups and command
 * checks go on reading the shared context at each call.
 */
#include "app/shell_config.hpp"

namespace velmora::app {

platform::ShellConfig shell_config_from(std::shared_ptr<const context::AppContext> context) {
  platform::ShellConfig config;
  config.product_name = context->config.product_name;
  config.version = context->identity.version.to_string();
  config.identifier = context->config.identifier;
  config.plugins = context->config.plugins;
  // The pixels are copied, so the configuration's icon owns its bytes apart from the context.
  config.window_icon.rgba.assign(context->window_icon.rgba.begin(), context->window_icon.rgba.end());
  config.window_icon.width = context->window_icon.width;
  config.window_icon.height = context->window_icon.height;
  config.asset_lookup = [context](std::string_view key) { return context->assets.lookup(key); };
  config.access_check = [context](const platform::CommandCall& call) -> platform::Status {
    const context::CallerOrigin origin{call.origin.app_page, call.origin.url};
    // Only the verdict matters to the shell: a refusal passes its error on, and the value of a
    // success is dropped.
    auto allowed = context->access.check(call.command, origin, call.window_label, call.webview_label);
    if (!allowed) return platform::fail(std::move(allowed.error()));
    return {};
  };
  return config;
}

}  // namespace velmora::app
