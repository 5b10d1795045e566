/*
 * Checks that version parsing is strict, that a parsed version prints back unchanged, and that
 * versions have one total order. Tables of cases feed parameterised tests; the order tests take
 * lists written from lowest to highest and compare every pair. Build metadata takes part in this
 * order, unlike in the SemVer 2.0.0 precedence rules, and the minimum-version table depends on
 * that. A change to parsing or comparison should therefore be checked against all the tables.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::support::SemVer;

// Works for each case struct here because they all have a name field. GoogleTest needs these names
// to be unique within a suite and free of spaces and punctuation.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

struct ParseCase {
  const char* name;
  const char* text;
  bool valid;
};

class SemVerParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SemVerParse, AcceptsOnlyTheStrictForm) {
  const ParseCase& c = GetParam();
  const auto parsed = SemVer::parse(c.text);
  // Compared with the expected flag rather than asserted, so accepted and refused texts share one
  // test body.
  EXPECT_EQ(parsed.has_value(), c.valid) << '"' << c.text << '"';
  // Whatever parses prints back exactly as written: identifiers are kept as text.
  if (parsed) {
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

// The number limits are those of unsigned 64-bit: 18446744073709551615 parses, while one more must
// be refused and not wrap to 0. Leading zeros are refused in the core and in all-digit pre-release
// identifiers such as 01, but allowed in 01a and in build identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, SemVerParse,
    testing::Values(
        ParseCase{"plain", "1.0.5", true}, ParseCase{"zeros", "0.0.0", true},
        ParseCase{"largest_numbers", "18446744073709551615.18446744073709551615.18446744073709551615", true},
        ParseCase{"pre_release", "1.1.0-rc.1", true}, ParseCase{"pre_with_hyphens", "1.0.0-x-y.-.a-", true},
        ParseCase{"pre_zero", "1.0.0-0", true}, ParseCase{"pre_alnum_leading_zero", "1.0.0-0a.01a", true},
        ParseCase{"build", "1.0.5+1", true}, ParseCase{"build_leading_zeros", "1.0.0+01", true},
        ParseCase{"build_with_hyphen", "1.0.0+build-7.x", true},
        ParseCase{"pre_and_build", "1.0.0-alpha.1+001.sha-5114f85", true}, ParseCase{"leading_v", "v1.1.0", false},
        ParseCase{"leading_space", " 1.1.0", false}, ParseCase{"trailing_space", "1.1.0 ", false},
        ParseCase{"trailing_newline", "1.1.0\n", false}, ParseCase{"missing_patch", "1.1", false},
        ParseCase{"four_parts", "1.1.0.0", false}, ParseCase{"empty", "", false},
        ParseCase{"leading_zero_major", "01.1.0", false}, ParseCase{"leading_zero_minor", "1.01.0", false},
        ParseCase{"leading_zero_patch", "1.1.00", false}, ParseCase{"overflow", "18446744073709551616.0.0", false},
        ParseCase{"overflow_patch", "0.0.99999999999999999999", false}, ParseCase{"empty_major", ".1.0", false},
        ParseCase{"empty_patch", "1.1.", false}, ParseCase{"sign", "+1.1.0", false},
        ParseCase{"pre_leading_zero", "1.0.0-01", false}, ParseCase{"pre_leading_zero_later", "1.0.0-rc.01", false},
        ParseCase{"empty_pre", "1.0.0-", false}, ParseCase{"empty_pre_identifier", "1.0.0-rc..1", false},
        ParseCase{"pre_trailing_dot", "1.0.0-rc.", false}, ParseCase{"empty_build", "1.0.0+", false},
        ParseCase{"empty_build_identifier", "1.0.0+a..b", false}, ParseCase{"build_leading_dot", "1.0.0+.a", false},
        ParseCase{"two_plus", "1.0.0+a+b", false}, ParseCase{"underscore", "1.0.0-rc_1", false},
        ParseCase{"non_ascii", "1.0.0-\xC3\xA7", false}, ParseCase{"letters_in_core", "1.a.0", false},
        ParseCase{"hyphen_in_core", "1-0.0.0", false}),
    case_name<ParseCase>);

TEST(SemVerParse, EmbeddedNulIsRefused) {
  // The explicit length keeps the NUL in the string. If parsing stopped at the NUL, this text
  // would pass as 1.0.0.
  const std::string text("1.0.0\0", 6);
  EXPECT_FALSE(SemVer::parse(text).has_value());
  EXPECT_FALSE(SemVer::parse(std::string("1.0.0-a\0b", 9)).has_value());
}

TEST(SemVerParse, Accessors) {
  const auto v = SemVer::parse("18446744073709551615.2.3-rc.1+007.x");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major(), 18446744073709551615ULL);
  EXPECT_EQ(v->minor(), 2U);
  EXPECT_EQ(v->patch(), 3U);
  // Identifiers are compared as text, even all-digit ones, so "007" below must keep its zeros.
  EXPECT_EQ(v->pre(), (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build(), (std::vector<std::string>{"007", "x"}));
}

// Lets the order tests build versions inline. A text that does not parse records a failure and
// gives the default version, so the comparisons go on instead of reading an empty result.
SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemVer());
}

// Every pair of the chain is checked both ways, so the order is shown to be strict, total and transitive on it.
void expect_ascending(const std::vector<const char*>& chain) {
  // Runs over all ordered pairs, not just neighbours: a chain of 12 entries gives 144 comparisons.
  // An entry must therefore sort strictly below everything after it, and a chain cannot hold two
  // equal versions.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      const auto order = v(chain[i]) <=> v(chain[j]);
      if (i < j) {
        EXPECT_TRUE(order < 0);
      } else if (i == j) {
        // The two sides are parsed separately, so this checks equality by value and that == agrees
        // with <=>.
        EXPECT_TRUE(order == 0 && v(chain[i]) == v(chain[j]));
      } else {
        EXPECT_TRUE(order > 0);
      }
    }
  }
}

// The list must run from lowest to highest; its position is the only statement of the expected
// order.
struct ChainCase {
  const char* name;
  std::vector<const char*> ascending;
};

class SemVerOrder : public testing::TestWithParam<ChainCase> {};

TEST_P(SemVerOrder, Ascending) { expect_ascending(GetParam().ascending); }

// Digit-only identifiers compare by value, even beyond 64 bits, and sort before others: 9, 10,
// 18446744073709551616, then "-". Other identifiers compare by character code, so "Z" comes before
// "a". In build metadata equal values are split by leading zeros, fewer first: 1, 01, 001, then 2.
// A version without build metadata sorts before the same one with it.
INSTANTIATE_TEST_SUITE_P(
    Table, SemVerOrder,
    testing::Values(
        ChainCase{"numbers",
                  {"0.0.0", "0.0.1", "0.0.2", "0.0.10", "0.1.0", "0.10.0", "1.0.0", "1.0.5", "1.1.0", "2.0.0", "10.0.0",
                   "18446744073709551615.0.0"}},
        // The precedence example list of SemVer 2.0.0, item 11.
        ChainCase{"pre_release_standard",
                  {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                   "1.0.0-rc.1", "1.0.0"}},
        ChainCase{"pre_release_details",
                  {"1.0.0-0", "1.0.0-1", "1.0.0-9", "1.0.0-10", "1.0.0-18446744073709551616", "1.0.0--", "1.0.0-0a",
                   "1.0.0-A", "1.0.0-Z", "1.0.0-a", "1.0.0-a.0", "1.0.0-a.a", "1.0.0-aa", "1.0.0-b"}},
        ChainCase{"pre_release_before_build", {"1.0.4+99", "1.0.5-rc.1", "1.0.5-rc.1+1", "1.0.5", "1.0.5+0"}},
        ChainCase{"build_digits",
                  {"1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+10",
                   "1.0.0+99999999999999999999999", "1.0.0+099999999999999999999999"}},
        ChainCase{
            "build_identifiers",
            {"1.0.0+9", "1.0.0+-", "1.0.0+0a", "1.0.0+A", "1.0.0+a", "1.0.0+a.0", "1.0.0+a.a", "1.0.0+ab", "1.0.0+b"}},
        ChainCase{"build_lists", {"1.0.0+1", "1.0.0+1.0", "1.0.0+1.0.0", "1.0.0+1.1", "1.0.0+2"}}),
    case_name<ChainCase>);

// running_below says whether 1.0.5 is lower than the minimum. It is not looked at when parses is
// false.
struct MandatoryCase {
  const char* name;
  const char* minimum;
  bool parses;
  bool running_below;
};

class SemVerMinimumRule : public testing::TestWithParam<MandatoryCase> {};

TEST_P(SemVerMinimumRule, RunningVersionAgainstMinimum) {
  const MandatoryCase& c = GetParam();
  const auto running = SemVer::parse("1.0.5");
  ASSERT_TRUE(running.has_value());
  const auto minimum = SemVer::parse(c.minimum);
  // Stops the case when parsing does not go as expected, so the comparison below is reached only
  // with the intended minimum.
  ASSERT_EQ(minimum.has_value(), c.parses);
  if (minimum) {
    EXPECT_EQ(*running < *minimum, c.running_below);
  }
}

// Two rows depend on finer ordering: 1.0.5+1 counts as above 1.0.5 because of its build metadata,
// and 1.0.5-beta counts as below it because a pre-release comes before its release.
INSTANTIATE_TEST_SUITE_P(Table, SemVerMinimumRule,
                         testing::Values(MandatoryCase{"patch_above", "1.0.6", true, true},
                                         MandatoryCase{"minor_above", "1.1.0", true, true},
                                         MandatoryCase{"major_above", "2.0.0", true, true},
                                         MandatoryCase{"pre_release_of_higher", "1.1.0-rc.1", true, true},
                                         MandatoryCase{"build_metadata", "1.0.5+1", true, true},
                                         MandatoryCase{"equal", "1.0.5", true, false},
                                         MandatoryCase{"pre_release_of_same", "1.0.5-beta", true, false},
                                         MandatoryCase{"below", "1.0.4", true, false},
                                         MandatoryCase{"leading_v", "v1.1.0", false, false},
                                         MandatoryCase{"leading_space", " 1.1.0", false, false},
                                         MandatoryCase{"two_parts", "1.1", false, false},
                                         MandatoryCase{"leading_zero", "01.1.0", false, false}),
                         case_name<MandatoryCase>);

TEST(SemVerText, DisplayFormRoundTrips) {
  for (const char* text : {"1.0.5", "0.0.0", "1.0.0-alpha.1", "1.0.0+001", "1.0.0-x.7.z.92+exp.sha.5114f85",
                           "18446744073709551615.0.1-0.a--b+0.00.-"}) {
    SCOPED_TRACE(text);
    const auto first = SemVer::parse(text);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->to_string(), text);
    // Parses the printed form again, so equality is checked on the parsed values as well as on the
    // text.
    const auto again = SemVer::parse(first->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *first);
  }
  // A default-built version equals no parse result by accident: it is 0.0.0, the value v() falls
  // back to.
  EXPECT_EQ(SemVer().to_string(), "0.0.0");
}

}  // namespace
