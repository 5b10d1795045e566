#include "app/deep_links.hpp"

#include <nlohmann/json.hpp>

#include "app/policies.hpp"
#include "velmora/settings.hpp"

namespace velmora::app {

void show_main_window(const platform::AppHandle& app) {
  auto main = app->get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

std::optional<std::string> second_launch_link(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg.size() >= DEEP_LINK_ARGUMENT_PREFIX.size() && arg.starts_with(DEEP_LINK_ARGUMENT_PREFIX)) return arg;
  return std::nullopt;
}

void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  if (auto link = second_launch_link(args)) {
    open_deep_link(app, *link);
    return;
  }
  show_main_window(app);
}

std::optional<support::Url> deep_link_target(std::string_view link, const support::Url& site) {
  const auto url = support::Url::parse(link);
  if (!url || url->scheme() != DEEP_LINK_SCHEME) return std::nullopt;

  // The host names the first path segment, except the word "open" (case-sensitive: this scheme's hosts keep
  // their case) and an empty host.
  std::string path;
  if (url->has_host()) {
    const std::string host = url->hostname();
    if (!host.empty() && host != "open") path = "/" + host;
  }
  path += url->pathname();

  if (path.empty() || path.front() != '/') return std::nullopt;
  // "//x" would read as a host to anything that re-parses the path; ".." could climb out of it.
  if (path.size() > 1 && path.starts_with("//")) return std::nullopt;
  if (path.find("..") != std::string::npos) return std::nullopt;

  support::Url target = site;
  target.set_pathname(path);
  // The site's scheme reads a backslash as a slash, so "/\x" only becomes "//x" here.
  if (target.pathname().starts_with("//")) return std::nullopt;
  // A leading "?" keeps an empty query as an empty query rather than none.
  target.set_search(url->query() ? "?" + *url->query() : std::string());
  if (!is_allowed_url(target)) return std::nullopt;
  return target;
}

void open_deep_link(const platform::AppHandle& app, std::string_view text) {
  const auto target = deep_link_target(text, site_url());
  if (!target) return;
  show_main_window(app);
  if (auto main = app->get_window("main")) (void)main->navigate(*target);
}

std::optional<std::vector<support::Url>> deep_link_event_links(std::string_view payload) {
  // Strict JSON: nothing but white space around the one value, valid UTF-8, no comments.
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<support::Url> links;
  links.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    auto url = support::Url::parse(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    links.push_back(std::move(*url));
  }
  return links;
}

void on_deep_link_event(const platform::AppHandle& app, const std::string& payload) {
  const auto links = deep_link_event_links(payload);
  if (!links || links->empty()) return;
  open_deep_link(app, links->front().href());
}

}  // namespace velmora::app
