// The page-command access model: its tables, and the check the bridge runs for every call.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "context/access.hpp"
#include "velmora/settings.hpp"

namespace velmora::context {
namespace {

// A fixed site for the table below, so the cases read plainly whatever the build's site address is.
constexpr std::string_view TEST_SITE = "https://velmoracampus.com";
constexpr std::string_view TEST_WWW = "www.velmoracampus.com";

// Built once on first use and shared as const. A test that needs to change the model builds its
// own, as the deny-list test does.
const CommandAccess& test_access() {
  static const CommandAccess access = *build_command_access(TEST_SITE, TEST_WWW);
  return access;
}

TEST(CommandAccessModel, AppTableHoldsAllowAndDenyForEachCommand) {
  const PermissionTable table = app_permission_table();
  EXPECT_FALSE(table.default_set.has_value());
  EXPECT_TRUE(table.sets.empty());
  // Six commands, each with one allow and one deny permission.
  ASSERT_EQ(table.permissions.size(), 12u);
  // The table is walked in ascending order of id, so all allow entries come before the deny
  // entries.
  const std::vector<std::string> expected_order = {"allow-desktop-info", "allow-desktop-notify", "allow-korvat-attest",
                                                   "allow-set-badge",    "allow-set-protected",  "allow-zoom-step",
                                                   "deny-desktop-info",  "deny-desktop-notify",  "deny-korvat-attest",
                                                   "deny-set-badge",     "deny-set-protected",   "deny-zoom-step"};
  std::vector<std::string> order;
  for (const auto& [id, permission] : table.permissions) {
    order.push_back(id);
    SCOPED_TRACE(id);
    EXPECT_EQ(permission.identifier, id);
    EXPECT_FALSE(permission.description.has_value());
    EXPECT_FALSE(permission.scope_allowed.has_value());
    EXPECT_FALSE(permission.scope_denied.has_value());
    const bool allow = id.starts_with("allow-");
    // The prefix of the id decides which list must name the command; the other list has to be
    // empty, or one permission would both allow and deny.
    const auto& named = allow ? permission.commands_allowed : permission.commands_denied;
    const auto& other = allow ? permission.commands_denied : permission.commands_allowed;
    ASSERT_EQ(named.size(), 1u);
    EXPECT_TRUE(other.empty());
    std::string spelled = named[0];
    // Commands are spelled with underscores and ids with hyphens: `set_badge` becomes "set-badge"
    // and so belongs to "allow-set-badge" and "deny-set-badge".
    std::replace(spelled.begin(), spelled.end(), '_', '-');
    EXPECT_EQ(id, (allow ? "allow-" : "deny-") + spelled);
  }
  EXPECT_EQ(order, expected_order);
}

TEST(CommandAccessModel, GrantResolvesToFourRulesPerCommand) {
  const CommandAccess& access = test_access();
  EXPECT_TRUE(access.own_table);
  EXPECT_TRUE(access.deny_list.empty());
  EXPECT_TRUE(access.scopes.empty());
  EXPECT_TRUE(access.table_scopes.empty());
  // Only our own table: the platform exposes none of its commands to pages, so it has no tables to list.
  ASSERT_EQ(access.permission_tables.size(), 1u);
  EXPECT_EQ(access.permission_tables.begin()->first, APP_ACL_TABLE);

  const std::vector<std::string> commands = {"desktop_info", "desktop_notify", "korvat_attest",
                                             "set_badge",    "set_protected",  "zoom_step"};
  std::vector<std::string> listed;
  for (const auto& [command, rules] : access.access_list) {
    listed.push_back(command);
    SCOPED_TRACE(command);
    // One rule for the app's own page and one for each of the three remote patterns.
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<AppPage>(rules[0].origin));
    const std::vector<std::string> patterns = {"https://velmoracampus.com/*", "https://www.velmoracampus.com/*",
                                               "http://localhost:3000/*"};
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // Rule 0 is the app page and has no pattern, so rule i is compared with pattern i - 1.
      if (i > 0) {
        ASSERT_TRUE(std::holds_alternative<RemotePage>(rules[i].origin));
        EXPECT_EQ(std::get<RemotePage>(rules[i].origin).pattern.text(), patterns[i - 1]);
      }
      // The window label is what admits a call here. With no web-view patterns, a web view's label
      // can't admit one by itself.
      ASSERT_EQ(rules[i].window_labels.size(), 1u);
      EXPECT_EQ(rules[i].window_labels[0].text(), "main");
      EXPECT_TRUE(rules[i].webview_labels.empty());
      EXPECT_FALSE(rules[i].scope_id.has_value());
    }
  }
  EXPECT_EQ(listed, commands);
}

TEST(CommandAccessModel, RemotePatternsFollowTheBuildSettings) {
  EXPECT_EQ(
      remote_site_patterns("http://127.0.0.1:47613", "www.example.test"),
      (std::vector<std::string>{"http://127.0.0.1:47613/*", "https://www.example.test/*", "http://localhost:3000/*"}));
  // The build's own model compiles from its settings.
  ASSERT_TRUE(build_command_access(SITE_ADDRESS, WWW_SITE_HOST).has_value());
}

// `app_page` says whether the caller is the app's own page; `url` matters for remote callers and
// is left empty otherwise.
struct CheckCase {
  const char* name;
  bool app_page;
  const char* url;
  const char* window;
  bool allowed;
};

const CheckCase CHECK_CASES[] = {
    {"AppPage", true, "", "main", true},
    {"AppPageOtherWindow", true, "", "settings", false},
    {"SiteRoot", false, "https://velmoracampus.com/", "main", true},
    {"SiteDeepPathAndQuery", false, "https://velmoracampus.com/kampus/ilan?id=7&x=%20#top", "main", true},
    {"SiteNoPath", false, "https://velmoracampus.com", "main", true},
    {"SiteUpperCaseHost", false, "https://VELMORACAMPUS.com/a", "main", true},
    {"SiteOverHttp", false, "http://velmoracampus.com/", "main", false},
    {"SiteOtherPort", false, "https://velmoracampus.com:8443/", "main", false},
    {"SiteOtherWindow", false, "https://velmoracampus.com/", "Main", false},
    {"WwwAnyPath", false, "https://www.velmoracampus.com/a/b?c=d", "main", true},
    {"WwwOverHttp", false, "http://www.velmoracampus.com/", "main", false},
    {"OtherSubdomain", false, "https://api.velmoracampus.com/", "main", false},
    {"HostAsPrefix", false, "https://velmoracampus.com.evil.test/", "main", false},
    {"HostAsSuffix", false, "https://evilvelmoracampus.com/", "main", false},
    {"OtherHost", false, "https://example.com/", "main", false},
    {"UserInfoTrick", false, "https://velmoracampus.com@evil.test/", "main", false},
    {"LocalhostDevServer", false, "http://localhost:3000/x", "main", true},
    {"LocalhostDevServerRoot", false, "http://localhost:3000", "main", true},
    {"LocalhostOtherPort", false, "http://localhost:3001/x", "main", false},
    {"LocalhostDefaultPort", false, "http://localhost/x", "main", false},
    {"LocalhostOverHttps", false, "https://localhost:3000/x", "main", false},
    {"LoopbackAddress", false, "http://127.0.0.1:3000/x", "main", false},
    {"RemoteClaimingAppPageUrl", false, "", "main", false},
    {"Unparsable", false, "not a url", "main", false},
    {"FileUrl", false, "file:///etc/passwd", "main", false},
};

class CheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, EveryCommandFollowsTheRules) {
  const CheckCase& c = GetParam();
  for (const std::string_view command : APP_COMMANDS) {
    SCOPED_TRACE(std::string(command));
    // The window's label is passed as the web view's label too, which changes nothing because the
    // rules hold no web-view patterns.
    const auto result = test_access().check(command, CallerOrigin{c.app_page, c.url}, c.window, c.window);
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!result) {
      // The message is the same for every cause of refusal, so the caller learns the command's
      // name but not which part failed to match.
      EXPECT_EQ(result.error(), "Command " + std::string(command) + " not allowed by ACL");
    }
  }
}

// The case names become test names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Callers, CheckTest, testing::ValuesIn(CHECK_CASES),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(CommandAccessCheck, UnknownCommandsAreRefusedWithTheirName) {
  const char* const commands[] = {"desktop_infos",          "Desktop_info",          "",
                                  "plugin:opener|open_url", "plugin:dialog|message", "core:window|close"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    // Uses the app page in `main`, a caller that may run every listed command, so a refusal can
    // only come from the command's name. Names must match exactly, including case.
    const auto result = test_access().check(command, CallerOrigin{true, ""}, "main", "main");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Command " + std::string(command) + " not allowed by ACL");
  }
}

TEST(CommandAccessCheck, WebviewLabelAloneCanAdmitAndDenyListComesFirst) {
  // A private copy, because the rules are edited below and the shared model must stay as it was
  // built.
  CommandAccess access = *build_command_access(TEST_SITE, TEST_WWW);
  const CallerOrigin site{false, "https://velmoracampus.com/"};
  // A rule with a web-view pattern admits a call from another window when the web view's label matches.
  access.access_list["set_badge"][1].webview_labels.push_back(*Glob::compile("pane-*"));
  // "other" is not `main`, but "pane-1" fits "pane-*", and either label is enough.
  EXPECT_TRUE(access.check("set_badge", site, "other", "pane-1").has_value());
  // Here neither the window's nor the web view's label matches a pattern.
  EXPECT_FALSE(access.check("set_badge", site, "other", "other").has_value());
  // A deny rule whose origin matches refuses, whatever the labels.
  AccessRule deny;
  deny.origin = RemotePage{*UrlPattern::compile("https://velmoracampus.com/yasak/*")};
  access.deny_list["set_badge"].push_back(std::move(deny));
  // The site's allow rule also covers this address and the window is `main`, so the refusal shows
  // that the deny list wins.
  EXPECT_FALSE(access.check("set_badge", CallerOrigin{false, "https://velmoracampus.com/yasak/1"}, "main", "main"));
  // Same site, but outside the denied path, so the allow rule applies again.
  EXPECT_TRUE(access.check("set_badge", CallerOrigin{false, "https://velmoracampus.com/serbest"}, "main", "main"));
  // A remote deny pattern doesn't match the app's own page, which keeps its access.
  EXPECT_TRUE(access.check("set_badge", CallerOrigin{true, ""}, "main", "main"));
}

}  // namespace
}  // namespace velmora::context
