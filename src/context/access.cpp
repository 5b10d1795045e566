/*
 * Decides which page may call which command. build_command_access first fills the permission table
 * and then turns its "allow-" entries into rules: four origins for each of the six commands, 24
 * rules in all, each bound to window "main". check later looks the command up in the deny list and
 * then in the access list, and refuses whatever no rule grants. The builder leaves the deny list
 * empty, so in the model it returns a refusal comes from the lack of a matching rule.
 */
#include "context/access.hpp"

#include <algorithm>

namespace velmora::context {
namespace {

// Turns "set_badge" into "set-badge", giving the identifier "allow-set-badge". The table's writer
// and its reader both go through here, because the reader's at() throws on a key that differs.
std::string permission_suffix(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// An empty list matches no label, so a rule without webview labels can be met only through its
// window labels.
bool any_match(const std::vector<Glob>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(), [label](const Glob& glob) { return glob.matches(label); });
}

// The origin test of a rule; `url` is the caller's parsed URL (none for our own pages or an unparsable text).
bool origin_matches(const RuleOrigin& rule, const CallerOrigin& caller, const std::optional<support::Url>& url) {
  if (std::holds_alternative<AppPage>(rule)) return caller.app_page;
  // The flag is tested before the URL, so an app page never falls under a remote pattern, and a
  // remote page whose URL does not parse matches no rule.
  return !caller.app_page && url && std::get<RemotePage>(rule).pattern.matches(*url);
}

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

}  // namespace

PermissionTable app_permission_table() {
  PermissionTable table;
  for (const std::string_view command : APP_COMMANDS) {
    Permission allow;
    allow.identifier = "allow-" + permission_suffix(command);
    allow.commands_allowed.emplace_back(command);
    // The "deny-" entries are only listed in the table; build_command_access does not turn them
    // into rules.
    Permission deny;
    deny.identifier = "deny-" + permission_suffix(command);
    deny.commands_denied.emplace_back(command);
    table.permissions.emplace(allow.identifier, allow);
    table.permissions.emplace(deny.identifier, deny);
  }
  return table;
}

std::vector<std::string> remote_site_patterns(std::string_view site_address, std::string_view www_site_host) {
  return {std::string(site_address) + "/*", "https://" + std::string(www_site_host) + "/*", "http://localhost:3000/*"};
}

std::optional<CommandAccess> build_command_access(std::string_view site_address, std::string_view www_site_host) {
  CommandAccess access;
  access.permission_tables.emplace(APP_ACL_TABLE, app_permission_table());
  access.own_table = true;

  // The grant "site": the six allow- permissions, window "main", our own pages and then the three remote
  // origins. Each rule compiles its own patterns.
  const std::vector<std::string> remotes = remote_site_patterns(site_address, www_site_host);
  const PermissionTable& table = access.permission_tables.at(std::string(APP_ACL_TABLE));
  for (const std::string_view command : APP_COMMANDS) {
    const Permission& granted = table.permissions.at("allow-" + permission_suffix(command));
    for (const std::string& allowed : granted.commands_allowed) {
      std::vector<AccessRule>& rules = access.access_list[allowed];
      // Context 0 is our own pages and context n uses remotes[n - 1], hence the <= in the bound.
      for (std::size_t context = 0; context <= remotes.size(); ++context) {
        AccessRule rule;
        if (context == 0) {
          rule.origin = AppPage{};
        } else {
          auto pattern = UrlPattern::compile(remotes[context - 1]);
          // One bad pattern gives up the whole model, so no caller gets a partial set of grants.
          if (!pattern) return std::nullopt;
          rule.origin = RemotePage{std::move(*pattern)};
        }
        // The label holds no wildcard, so it matches "main" exactly. The webview labels stay
        // empty, which leaves the decision to the window label.
        auto window = Glob::compile(MAIN_WINDOW_LABEL);
        if (!window) return std::nullopt;
        rule.window_labels.push_back(std::move(*window));
        rules.push_back(std::move(rule));
      }
    }
  }
  return access;
}

std::expected<void, std::string> CommandAccess::check(std::string_view command, const CallerOrigin& origin,
                                                      std::string_view window_label,
                                                      std::string_view webview_label) const {
  std::optional<support::Url> url;
  // Parsed once for all rules; it stays empty for app pages, whose rules need no URL.
  if (!origin.app_page) url = support::Url::parse(origin.url);

  const std::string key(command);
  if (const auto denied = deny_list.find(key); denied != deny_list.end()) {
    for (const AccessRule& rule : denied->second) {
      // Labels play no part here: a denied origin is refused from whichever window it calls, even
      // if a grant would match.
      if (origin_matches(rule.origin, origin, url)) return std::unexpected(refusal(command));
    }
  }
  const auto allowed = access_list.find(key);
  // A command nobody listed is refused, not let through.
  if (allowed == access_list.end()) return std::unexpected(refusal(command));
  for (const AccessRule& rule : allowed->second) {
    if (origin_matches(rule.origin, origin, url) &&
        (any_match(rule.window_labels, window_label) || any_match(rule.webview_labels, webview_label))) {
      return {};
    }
  }
  return std::unexpected(refusal(command));
}

}  // namespace velmora::context
