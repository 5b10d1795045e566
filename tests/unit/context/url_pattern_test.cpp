// URL patterns (constructor strings of fixed text and "*") and label globs.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "context/url_pattern.hpp"

namespace velmora::context {
namespace {

// Checks how URL patterns and label globs compile and match, using tables of literal rows. Each
// parameterised test takes one row, asserts that its pattern compiles, then compares the printed
// components or the match result with the row. Neighbouring rows often differ in one detail to
// mark where a rule stops. Forms that must be refused have no further result to compare, so they
// sit in plain loops with a trace naming the text. The tests share no mutable state.
struct ComponentsCase {
  const char* name;
  const char* pattern;
  // protocol, username, password, hostname, port, pathname, search, hash, as the component getters print them
  std::array<const char*, URL_COMPONENT_COUNT> components;
};

// A part left out is a wildcard if it comes after the last one written: /p leaves search and hash
// as *, and a bare host leaves even the path as *. Left out before a later part, it is fixed: /p#h
// makes the search empty, and ?q straight after the host makes the path /. Username and password
// stay * unless given. An omitted port is empty, not *, and so is the scheme's own, as with https
// and 443. Literal stars and IPv6 colons are printed with a backslash.
const ComponentsCase COMPONENT_CASES[] = {
    {"SiteAnyPath", "https://velmoracampus.com/*", {"https", "*", "*", "velmoracampus.com", "", "/*", "*", "*"}},
    {"ExplicitPort", "http://localhost:3000/*", {"http", "*", "*", "localhost", "3000", "/*", "*", "*"}},
    {"DefaultPortDropped", "https://a.test:443/x", {"https", "*", "*", "a.test", "", "/x", "*", "*"}},
    {"CaseFolded", "HTTPS://A.Test/P", {"https", "*", "*", "a.test", "", "/P", "*", "*"}},
    {"SearchAndHash", "https://a.test/p?q=1#h", {"https", "*", "*", "a.test", "", "/p", "q=1", "h"}},
    {"HashWithoutSearch", "https://a.test/p#h", {"https", "*", "*", "a.test", "", "/p", "", "h"}},
    {"SearchWithoutPath", "https://a.test?q", {"https", "*", "*", "a.test", "", "/", "q", "*"}},
    {"UserInfo", "https://u:1@a.test/", {"https", "u", "1", "a.test", "", "/", "*", "*"}},
    {"WildcardHostPart", "https://*.a.test/*", {"https", "*", "*", "*.a.test", "", "/*", "*", "*"}},
    {"WildcardProtocol", "*://a.test/*", {"*", "*", "*", "a.test", "", "/*", "*", "*"}},
    {"EscapedStar", "https://a.test/\\*", {"https", "*", "*", "a.test", "", "/\\*", "*", "*"}},
    {"NoPath", "https://a.test", {"https", "*", "*", "a.test", "", "*", "*", "*"}},
    {"PathEncoded", "https://a.test/a b/*", {"https", "*", "*", "a.test", "", "/a%20b/*", "*", "*"}},
    {"Ipv6Host", "http://[::1]:8080/*", {"http", "*", "*", "[\\:\\:1]", "8080", "/*", "*", "*"}},
};

class ComponentsTest : public testing::TestWithParam<ComponentsCase> {};

TEST_P(ComponentsTest, ConstructorStringSplitsIntoComponents) {
  const auto& c = GetParam();
  const auto pattern = UrlPattern::compile(c.pattern);
  ASSERT_TRUE(pattern.has_value());
  for (std::size_t i = 0; i < URL_COMPONENT_COUNT; ++i) {
    SCOPED_TRACE(i);
    // The cast relies on the row's order being that of UrlComponent, so index 5 in a failure trace
    // is the pathname.
    EXPECT_EQ(pattern->component(static_cast<UrlComponent>(i)).pattern_string(), c.components[i]);
  }
}

// The row's name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Patterns, ComponentsTest, testing::ValuesIn(COMPONENT_CASES),
                         [](const auto& named) { return std::string(named.param.name); });

struct MatchCase {
  const char* name;
  const char* pattern;
  const char* url;
  bool matches;
};

const MatchCase MATCH_CASES[] = {
    {"Root", "https://a.test/*", "https://a.test/", true},
    {"AnyPathQueryHash", "https://a.test/*", "https://a.test/x/y?z=1#w", true},
    {"HostCaseInsensitiveViaParser", "https://a.test/*", "https://A.TEST/x", true},
    {"OmittedPortMeansDefault", "https://a.test/*", "https://a.test:8443/x", false},
    {"OmittedPortAgainstExplicitDefault", "https://a.test/*", "https://a.test:443/x", true},
    {"OtherScheme", "https://a.test/*", "http://a.test/x", false},
    {"OtherHost", "https://a.test/*", "https://b.test/x", false},
    {"Subdomain", "https://a.test/*", "https://x.a.test/", false},
    {"ExplicitPortMatches", "http://localhost:3000/*", "http://localhost:3000/x", true},
    {"ExplicitPortOther", "http://localhost:3000/*", "http://localhost:3001/x", false},
    {"ExplicitPortAgainstDefault", "http://localhost:3000/*", "http://localhost/x", false},
    {"DefaultPortPatternMatchesImplicit", "https://a.test:443/*", "https://a.test/x", true},
    {"DefaultPortPatternRefusesOther", "https://a.test:443/*", "https://a.test:444/x", false},
    {"FixedPathExact", "https://a.test/p", "https://a.test/p", true},
    {"FixedPathLonger", "https://a.test/p", "https://a.test/p/q", false},
    {"FixedPathPercentEncodedInput", "https://a.test/a b", "https://a.test/a%20b", true},
    {"FixedSearch", "https://a.test/p?q=1", "https://a.test/p?q=1", true},
    {"FixedSearchOther", "https://a.test/p?q=1", "https://a.test/p?q=2", false},
    {"EmptySearchRequiresNone", "https://a.test/p#h", "https://a.test/p?x#h", false},
    {"WildcardInMiddle", "https://a.test/a/*/z", "https://a.test/a/b/c/z", true},
    {"WildcardInMiddleNoTail", "https://a.test/a/*/z", "https://a.test/a/b/c/y", false},
    {"WildcardSubdomain", "https://*.a.test/*", "https://x.y.a.test/", true},
    {"WildcardSubdomainNotApex", "https://*.a.test/*", "https://a.test/", false},
    {"EscapedStarIsLiteral", "https://a.test/\\*", "https://a.test/x", false},
    {"UserInfoFixed", "https://u:1@a.test/*", "https://u:1@a.test/", true},
    {"UserInfoFixedOther", "https://u:1@a.test/*", "https://a.test/", false},
    {"Unparsable", "https://a.test/*", "nope", false},
};

class MatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, MatchesParsedUrls) {
  const auto& c = GetParam();
  const auto pattern = UrlPattern::compile(c.pattern);
  // A pattern that fails to compile stops the row here, so a false result below comes from
  // matching alone.
  ASSERT_TRUE(pattern.has_value());
  // Passing text rather than a parsed URL brings parsing into the test: nope is not a URL and must
  // give false.
  EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Patterns, MatchTest, testing::ValuesIn(MATCH_CASES),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(UrlPatternCompile, RefusesFormsItDoesNotSupport) {
  const char* const refused[] = {
      "/relative/*",            // no protocol and no base URL
      "https://a.test/:id",     // named group
      "https://a.test/(\\d+)",  // regular expression
      "https://a.test/{x}?",    // group with modifier
      "https://a.test/*?",      // modifier on a wildcard
      "ht tp://a.test/",        // not a scheme
      "https://a.test:80a/",    // not a port
      "https://a.test/\\",      // dangling escape
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Unsupported syntax has to give an empty result; taking :id or a regular expression as plain
    // text would compile a pattern that means something else.
    EXPECT_FALSE(UrlPattern::compile(text).has_value());
  }
}

struct GlobCase {
  const char* name;
  const char* glob;
  const char* label;
  bool matches;
};

// Matching covers the whole label and is case-sensitive. A star takes zero or more characters and
// a question mark exactly one, so m?in refuses min. Inside a set a star is literal, a leading !
// negates, and a ] straight after the opening bracket is a member, so []] matches a single ].
const GlobCase GLOB_CASES[] = {
    {"ExactSame", "main", "main", true},
    {"ExactCase", "main", "Main", false},
    {"ExactPrefix", "main", "main2", false},
    {"ExactEmpty", "main", "", false},
    {"StarAll", "*", "anything", true},
    {"StarEmpty", "*", "", true},
    {"StarSuffix", "pane-*", "pane-12", true},
    {"StarMiddle", "a*z", "abcz", true},
    {"StarMiddleNoEnd", "a*z", "abcy", false},
    {"QuestionOne", "m?in", "main", true},
    {"QuestionNotZero", "m?in", "min", false},
    {"SetMember", "w[0-9]", "w7", true},
    {"SetNonMember", "w[0-9]", "wx", false},
    {"SetNegated", "w[!0-9]", "wx", true},
    {"SetNegatedMember", "w[!0-9]", "w3", false},
    {"SetLiteralStar", "a[*]", "a*", true},
    {"SetLiteralStarNotAny", "a[*]", "ab", false},
    {"SetClosingBracketFirst", "[]]", "]", true},
};

class GlobTest : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, MatchesLabels) {
  const auto& c = GetParam();
  const auto glob = Glob::compile(c.glob);
  ASSERT_TRUE(glob.has_value());
  EXPECT_EQ(glob->matches(c.label), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Globs, GlobTest, testing::ValuesIn(GLOB_CASES),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(GlobCompile, RefusesUnclosedAndReversedSets) {
  // In turn: no closing bracket, a range whose end sorts before its start, and a set that ends
  // right after its negation.
  for (const char* text : {"[abc", "[z-a]", "x[!"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Glob::compile(text).has_value());
  }
}

}  // namespace
}  // namespace velmora::context
