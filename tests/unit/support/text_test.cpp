/*
 * Table-driven checks of the UTF-8 helpers for cutting, counting, decoding and trimming text. A
 * case is a plain struct holding an input and the exact bytes expected back, and gtest runs one
 * named test per table row. The rows mix well-formed text of one to four bytes per character with
 * truncated, overlong and surrogate sequences, because these helpers must give a defined result
 * for bytes that are not UTF-8. No state is shared between cases, so they can run in whatever
 * order.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace velmora::support;

// Works for the three case structs below because it needs nothing but their name member. gtest
// accepts only letters, digits and underscores here and needs names to be unique within a suite.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

// Appends whole units, so the result has times * unit.size() bytes: 130 copies of a two-byte
// letter give 260. Zero times gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// U+FFFD in UTF-8. It takes three bytes, so a decoded string can be longer than its ill-formed
// input.
const std::string kFffd = "\xEF\xBF\xBD";

struct CutCase {
  const char* name;
  std::string text;
  // The limit is in characters, not bytes, and may exceed the length of the text: "abc" cut to 5
  // stays "abc".
  std::size_t n;
  std::string expected;
  // Counts the uncut text, so it can be larger than n: four_byte_120 cuts to 120 but has 200
  // characters.
  std::size_t chars;  // count_chars(text)
};

class TextCut : public testing::TestWithParam<CutCase> {};

TEST_P(TextCut, KeepsWholeScalarValues) {
  const CutCase& c = GetParam();
  // The view points into the parameter's own string, which gtest keeps alive for the whole test.
  const std::string_view cut = cut_chars(c.text, c.n);
  EXPECT_EQ(cut, c.expected);
  // The result is a prefix view of the input, never a copy or a view past it.
  EXPECT_EQ(cut.data(), c.text.data());
  EXPECT_EQ(count_chars(c.text), c.chars);
}

// The ill-formed rows fix what one character means there. A truncated sequence counts once, so
// "ab" plus F0 9F 98 is three characters, while a stray continuation byte counts by itself.
// Literals are split after some escapes because a hex escape swallows every hex digit after it:
// "\x98a" would be one escape.
INSTANTIATE_TEST_SUITE_P(
    Table, TextCut,
    testing::Values(
        CutCase{"empty", "", 5, "", 0}, CutCase{"zero", "abc", 0, "", 3}, CutCase{"ascii_short", "abc", 5, "abc", 3},
        CutCase{"ascii_exact", "abcde", 5, "abcde", 5}, CutCase{"ascii_long", "abcdef", 5, "abcde", 6},
        // 130 two-byte letters cut to 120 keep 240 bytes.
        CutCase{"two_byte_120", repeat("\xC3\xA7", 130), 120, repeat("\xC3\xA7", 120), 130},
        CutCase{"three_byte_120", repeat("\xE2\x82\xAC", 121), 120, repeat("\xE2\x82\xAC", 120), 121},
        CutCase{"four_byte", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81x", 1, "\xF0\x9F\x98\x80", 3},
        CutCase{"four_byte_120", repeat("\xF0\x9F\x8E\x89", 200), 120, repeat("\xF0\x9F\x8E\x89", 120), 200},
        CutCase{"mixed", "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80z", 4, "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80", 5},
        CutCase{"nul_is_a_character", std::string("a\0b", 3), 2, std::string("a\0", 2), 3},
        // Ill-formed input: never past the end, never more than was given.
        CutCase{"truncated_four_byte", "ab\xF0\x9F\x98", 3, "ab\xF0\x9F\x98", 3},
        CutCase{"truncated_then_more",
                "\xF0\x9F\x98"
                "a",
                1, "\xF0\x9F\x98", 2},
        CutCase{"lone_continuations", "\x80\x80\x80", 2, "\x80\x80", 3}),
    case_name<CutCase>);

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string expected;
  // Describes the input, not the output. A U+FFFD already present in the input is valid text, so
  // replacement_kept expects true.
  bool valid;
};

class TextDecodeLossy : public testing::TestWithParam<DecodeCase> {};

TEST_P(TextDecodeLossy, ReplacesEachMaximalSubpart) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  // Whatever the input was, the decoded text must pass the validator, which ties the two functions
  // together.
  EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes)));
}

std::string fffd(std::size_t n) { return repeat(kFffd, n); }

// The expected counts follow the longest prefix that could still begin a valid character. F1 80
// 80, E1 80 and C2 are three such prefixes, hence fffd(3) before "b". After ED a byte A0 is never
// legal, so ED A0 80 breaks into three single bytes, each replaced separately.
INSTANTIATE_TEST_SUITE_P(
    Table, TextDecodeLossy,
    testing::Values(
        DecodeCase{"empty", "", "", true}, DecodeCase{"ascii", "dosya.txt", "dosya.txt", true},
        DecodeCase{"turkish", "\xC4\xB0ndirilenler/\xC3\xB6zet.pdf", "\xC4\xB0ndirilenler/\xC3\xB6zet.pdf", true},
        DecodeCase{"boundaries",
                   "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
                   "\xF4\x8F\xBF\xBF",
                   "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
                   "\xF4\x8F\xBF\xBF",
                   true},
        // The examples of Unicode chapter 3 (tables 3-8 to 3-11 of recent versions).
        DecodeCase{"unicode_truncated_sequences", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d", false},
        DecodeCase{"unicode_non_shortest_forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", fffd(8) + "A", false},
        DecodeCase{"unicode_surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", fffd(8) + "A", false},
        DecodeCase{"unicode_other_ill_formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", fffd(5) + "A" + fffd(2) + "B",
                   false},
        DecodeCase{"unicode_truncated_mixed", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", fffd(4) + "A", false},
        DecodeCase{"overlong_three_byte_prefix", "\xF0\x80\x80", fffd(3), false},
        DecodeCase{"truncated_at_end", "ok\xE2\x82", "ok" + fffd(1), false},
        DecodeCase{"truncated_four_at_end", "\xF0\x9F\x98", fffd(1), false},
        DecodeCase{"above_max", "\xF4\x90\x80\x80", fffd(4), false},
        DecodeCase{"lead_f5_to_ff", "\xF5\xF8\xFC\xFE\xFF", fffd(5), false},
        DecodeCase{"overlong_two_byte", "\xC1\xBF", fffd(2), false},
        DecodeCase{"replacement_kept", kFffd, kFffd, true}),
    case_name<DecodeCase>);

struct TrimCase {
  const char* name;
  std::string text;
  std::string expected;
};

class TextTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(TextTrim, DropsWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(GetParam().text), GetParam().expected);
}

// Rows with a NUL pass an explicit length, since a string built from a bare literal would stop at
// the NUL. NUL and an ill-formed byte both end the trimming: in " \0 " the two spaces go and the
// NUL stays.
INSTANTIATE_TEST_SUITE_P(
    Table, TextTrim,
    testing::Values(TrimCase{"empty", "", ""}, TrimCase{"only_space", " \t\r\n", ""},
                    TrimCase{"line_end", "0.85\n", "0.85"}, TrimCase{"crlf", "1\r\n", "1"},
                    TrimCase{"ascii_controls",
                             "\x0B\x0C"
                             "2"
                             "\x0B\x0C",
                             "2"},
                    TrimCase{"inner_kept", "  12 3  ", "12 3"},
                    TrimCase{"nbsp_and_ideographic",
                             "\xC2\xA0\xE3\x80\x80"
                             "5"
                             "\xE2\x80\x83\xC2\x85",
                             "5"},
                    TrimCase{"line_and_paragraph_separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
                    TrimCase{"narrow_nbsp_math_space_ogham", "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80y\xE2\x80\x8A", "y"},
                    // Not White_Space: zero-width space, word joiner, BOM, NUL, U+180E.
                    TrimCase{"zero_width_kept",
                             "\xE2\x80\x8B"
                             "a"
                             "\xEF\xBB\xBF",
                             "\xE2\x80\x8B"
                             "a"
                             "\xEF\xBB\xBF"},
                    TrimCase{"mongolian_vowel_separator_kept", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
                    TrimCase{"nul_kept", std::string(" \0 ", 3), std::string("\0", 1)},
                    TrimCase{"multibyte_content", " \xC3\xA7\xF0\x9F\x98\x80 ", "\xC3\xA7\xF0\x9F\x98\x80"},
                    TrimCase{"ill_formed_kept", " \xFF ", "\xFF"}),
    case_name<TrimCase>);

}  // namespace
