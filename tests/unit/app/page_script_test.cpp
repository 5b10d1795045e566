// The embedded page script as built: placeholders, the configured hosts, and valid JavaScript for node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "app/page_script.hpp"
#include "attest_spawn.hpp"
#include "support/url.hpp"
#include "velmora/settings.hpp"

namespace velmora::app {
namespace {

// Counts matches that do not overlap, continuing after each whole match. The part must not be
// empty: the search would then find the same position forever.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Takes unsigned char because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(PageScript, EmbeddedTextCarriesThePlaceholderAndTheConfiguredHosts) {
  const std::string_view source = page_script_source();
  EXPECT_EQ(occurrences(source, "__PLATFORM__"), 2u);
  EXPECT_EQ(occurrences(source, "@"), 0u) << "a configure placeholder was left unfilled";
  // Reads one past the view on purpose: the embedded text has to be followed by a zero byte.
  EXPECT_EQ(source.data()[source.size()], '\0');
  const auto site = support::Url::parse(SITE_ADDRESS);
  ASSERT_TRUE(site.has_value());
  EXPECT_NE(source.find("\"" + site->hostname() + "\""), std::string_view::npos) << site->hostname();
  EXPECT_NE(source.find("\"" + lower(std::string(WWW_SITE_HOST)) + "\""), std::string_view::npos);
  EXPECT_NE(source.find("\"localhost\", \"127.0.0.1\""), std::string_view::npos);
}

TEST(PageScript, PreparedTextNamesThePlatformMac) {
  const std::string prepared = prepared_page_script();
  EXPECT_EQ(occurrences(prepared, "__PLATFORM__"), 0u);
  // The source may already contain "mac" in quotes, so the test expects two more than before, one
  // per placeholder.
  EXPECT_EQ(occurrences(prepared, "\"mac\""), occurrences(page_script_source(), "\"mac\"") + 2);
  EXPECT_NE(prepared.find("platform: \"mac\","), std::string::npos);
  // Each 12-character placeholder becomes 5 characters, quotes included, so the text shrinks by
  // 14.
  EXPECT_EQ(prepared.size(), page_script_source().size() - 2 * (12 - 5));
}

TEST(PageScript, PreparedTextIsValidJavaScript) {
  // Without a working node the test is skipped, not failed.
  if (const auto probe = testing_tools::run_tool({"node", "--version"}); !probe || probe->exit_status != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  const testing_tools::TempFile file(prepared_page_script(), "page_script.js");
  // With --check, node parses the script without running it.
  const auto checked = testing_tools::run_tool({"node", "--check", file.path().string()});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->exit_status, 0);
}

}  // namespace
}  // namespace velmora::app
