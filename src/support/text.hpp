#pragma once
// UTF-8 helpers that count Unicode scalar values rather than bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::support {

// The first n scalar values of utf8 (all of it when shorter). Never splits a character; on ill-formed input it
// still stays within the bytes given.
std::string_view cut_chars(std::string_view utf8, std::size_t n);

// Scalar values in utf8 (each ill-formed subpart counts as one).
std::size_t count_chars(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes with every maximal subpart of an ill-formed sequence replaced by U+FFFD (Unicode chapter 3,
// "U+FFFD Substitution of Maximal Subparts"; the WHATWG Encoding Standard's UTF-8 decoder does the same).
std::string decode_utf8_lossy(std::string_view bytes);

// Drops code points with the Unicode White_Space property from both ends.
std::string trim_unicode_whitespace(std::string_view utf8);

}  // namespace velmora::support
