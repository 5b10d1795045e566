#pragma once
// Who may call which page command: the permission tables and the resolved list of grants.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/url_pattern.hpp"

namespace velmora::context {

struct Permission {
  std::string identifier;  // equal to its key in the table
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allowed;
  std::optional<std::vector<nlohmann::json>> scope_denied;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // permission identifiers, in order
};

struct PermissionTable {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

using PermissionTables = std::map<std::string, PermissionTable>;

// The origin a rule grants to: the application's own pages, or remote pages matching a URL pattern.
struct AppPage {};
struct RemotePage {
  UrlPattern pattern;
};
using RuleOrigin = std::variant<AppPage, RemotePage>;

struct AccessRule {
  RuleOrigin origin;
  std::vector<Glob> window_labels;
  std::vector<Glob> webview_labels;
  std::optional<std::uint64_t> scope_id;
};

using CommandAccessList = std::map<std::string, std::vector<AccessRule>>;
using CommandDenyList = CommandAccessList;

// The calling page as the bridge reports it: one of our own pages, or a remote page with its URL.
struct CallerOrigin {
  bool app_page = false;
  std::string url;  // serialised; empty for app pages
};

inline constexpr std::string_view APP_ACL_TABLE = "__app-acl__";
inline constexpr std::string_view PAGE_GRANT = "site";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The six commands the site's pages may call, in the grant's order.
inline constexpr std::string_view APP_COMMANDS[] = {"desktop_info", "desktop_notify", "korvat_attest",
                                                    "set_badge",    "set_protected",  "zoom_step"};

class CommandAccess {
 public:
  PermissionTables permission_tables;
  CommandAccessList access_list;
  CommandDenyList deny_list;
  std::map<std::uint64_t, nlohmann::json> scopes;      // by scope id
  std::map<std::string, nlohmann::json> table_scopes;  // by table name
  bool own_table = false;  // the application declares its own table, so its commands are checked too

  // The bridge's check of one call: the deny list first (origin only), then every rule whose origin and
  // labels both match. An error is the page's rejection text.
  std::expected<void, std::string> check(std::string_view command, const CallerOrigin& origin,
                                         std::string_view window_label, std::string_view webview_label) const;
};

// The application's permission table: "allow-" and "deny-" for each of the six commands.
PermissionTable app_permission_table();

// The three remote origins the grant names, in order.
std::vector<std::string> remote_site_patterns(std::string_view site_address, std::string_view www_site_host);

// The model resolved from the grant "site". No value when a pattern does not compile.
std::optional<CommandAccess> build_command_access(std::string_view site_address, std::string_view www_site_host);

}  // namespace velmora::context
