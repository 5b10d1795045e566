/*
 * Implements the one-shot answer to a page's command and the mapping from plug-in specifications
 * to registration names.
 */
#include "platform/shell.hpp"

namespace velmora::platform {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::~Responder() {
  // Covers a request dropped by its handler: the sink still gets an error, so the caller is not
  // left waiting.
  if (!answered_) settle(std::unexpected(Error{ErrorCode::failed, "the command was not answered"}));
}

void Responder::resolve(nlohmann::json value) { settle(std::move(value)); }
void Responder::reject(std::string message) { settle(std::unexpected(Error{ErrorCode::failed, std::move(message)})); }
bool Responder::answered() const { return answered_.load(); }

void Responder::settle(Result<nlohmann::json> answer) {
  // The atomic exchange lets one caller through even when threads race; later answers are silently
  // dropped.
  if (answered_.exchange(true)) return;
  if (sink_) sink_(std::move(answer));
}

std::string plugin_name(const PluginSpec& plugin) {
  struct Names {
    std::string operator()(const SingleInstancePlugin&) const { return "single-instance"; }
    std::string operator()(const DeepLinkPlugin&) const { return "deep-link"; }
    std::string operator()(const WindowStatePlugin&) const { return "window-state"; }
    std::string operator()(const AutostartPlugin&) const { return "autostart"; }
    std::string operator()(const OpenerPlugin&) const { return "opener"; }
    std::string operator()(const DialogPlugin&) const { return "dialog"; }
    std::string operator()(const UpdaterPlugin&) const { return "updater"; }
  };
  // The visitor has no catch-all, so a new PluginSpec alternative fails to compile until it gets a
  // name here.
  return std::visit(Names{}, plugin);
}

}  // namespace velmora::platform
