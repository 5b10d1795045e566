#include "support/text.hpp"

#include <cstdint>

namespace velmora::support {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Unit {
  std::size_t length;  // bytes taken, at least 1
  char32_t code;       // the scalar value, or kInvalid for a maximal ill-formed subpart
};

// One well-formed sequence or one maximal subpart of an ill-formed one, after the table of well-formed UTF-8
// byte sequences (Unicode chapter 3, table 3-7). Reads only inside s; pos < s.size().
Unit next_unit(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {1, lead};

  std::size_t needed = 0;
  std::uint8_t low = 0x80;  // bounds of the second byte; later ones are always 80..BF
  std::uint8_t high = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, kInvalid};  // 80..C1 and F5..FF never start a sequence
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < needed; ++k) {
    if (pos + length >= s.size()) return {length, kInvalid};
    const std::uint8_t b = byte(pos + length);
    if (b < low || b > high) return {length, kInvalid};
    code = (code << 6) | (b & 0x3Fu);
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {length, code};
}

// The White_Space property of the Unicode Character Database (PropList.txt).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view cut_chars(std::string_view utf8, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < utf8.size(); ++taken) pos += next_unit(utf8, pos).length;
  return utf8.substr(0, pos);
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) pos += next_unit(utf8, pos).length;
  return count;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Unit unit = next_unit(bytes, pos);
    if (unit.code == kInvalid) return false;
    pos += unit.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Unit unit = next_unit(bytes, pos);
    if (unit.code == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, unit.length));
    }
    pos += unit.length;
  }
  return out;
}

std::string trim_unicode_whitespace(std::string_view utf8) {
  // Ill-formed subparts are not white space, so they stay as they are.
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Unit unit = next_unit(utf8, pos);
    if (unit.code == kInvalid || !is_white_space(unit.code)) {
      if (begin == utf8.size()) begin = pos;
      end = pos + unit.length;
    }
    pos += unit.length;
  }
  if (begin >= end) return std::string();
  return std::string(utf8.substr(begin, end - begin));
}

}  // namespace velmora::support
