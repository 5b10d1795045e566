/*
 * Parses text into a Url after the URL Standard, writes it back through href and the component
 * getters, and lets the pathname and search be replaced. Url::parse runs UrlParser over cleaned
 * input; the parser is a state machine that fills the Url in place and passes host text to
 * parse_host, which yields an IPv6 or IPv4 address, an ASCII domain or an opaque host.
 * Percent-encoding goes through one table per encode set, and parts are stored already encoded, so
 * href only joins strings. The setters start the same parser in a middle state on an existing Url.
 */
#include "support/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

namespace velmora::support {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_ascii_hex accepts; any other falls through to the last line and
// gives a meaningless number.
unsigned hex_value(char c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}
// char may be signed, so bytes from 0x80 up go through this before they are compared, shifted or
// used as an index.
unsigned char byte(char c) { return static_cast<unsigned char>(c); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// The percent-encode sets of the URL Standard. Every byte above 0x7E is in every set, so encoding the bytes of a
// UTF-8 sequence one by one gives the same text as encoding the code point.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// Most sets build on a smaller one: form includes component, which includes userinfo, then path,
// then query. fragment stands alone, as it encodes the backtick but not "#". The percent sign is
// in none of the sets up to userinfo, so text that is already encoded stays as it is there, while
// component and form turn it into %25.
constexpr bool in_set_rule(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
      return in_set_rule(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_set_rule(b, EncodeSet::query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      return in_set_rule(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::component:
      return in_set_rule(b, EncodeSet::userinfo) || (b >= '$' && b <= '&') || b == '+' || b == ',';
    case EncodeSet::form:
      return in_set_rule(b, EncodeSet::component) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
  }
  return true;
}

// The rules above, as one lookup table per set: encoding runs for nearly every input byte.
constexpr auto kEncodeTables = [] {
  // The size comes from the last enumerator, so form must stay last and the values must run from
  // zero without gaps. A set placed after it would index past the table.
  std::array<std::array<bool, 256>, static_cast<std::size_t>(EncodeSet::form) + 1> tables{};
  for (std::size_t set = 0; set < tables.size(); ++set)
    for (std::size_t b = 0; b < 256; ++b)
      tables[set][b] = in_set_rule(static_cast<unsigned char>(b), static_cast<EncodeSet>(set));
  return tables;
}();

bool in_set(unsigned char b, EncodeSet set) { return kEncodeTables[static_cast<std::size_t>(set)][b]; }

void append_percent_encoded(std::string& out, char c, EncodeSet set) {
  const unsigned char b = byte(c);
  if (in_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += c;
  }
}

// The input is bytes; the standard works on scalar values. Ill-formed UTF-8 becomes U+FFFD per maximal
// subpart, as the WHATWG Encoding Standard's UTF-8 decoder does, so that every later step sees valid UTF-8.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const unsigned char b0 = byte(in[i]);
    if (b0 < 0x80) {
      out += in[i++];
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // The narrowed bounds keep out overlong forms after E0 and F0, surrogates after ED and
      // values above U+10FFFF after F4.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const unsigned char b = byte(in[j]);
      // Just the first continuation byte has special bounds, so they are widened after it. A bad
      // byte ends the loop without being taken: E2 82 41 gives one U+FFFD and then "A".
      if (b < lo || b > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A percent sign without two hex digits after it stays as it is. The decoded bytes need not be
    // valid UTF-8, which is why parse_host repairs them afterwards.
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const unsigned char b = byte(c);
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Keeps empty parts and returns at least one part even for empty text, so callers may use back()
// without a test. "1.2." gives "1", "2" and an empty part.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values saturate just above 2^32: anything larger fails the same way.
struct Ipv4Number {
  std::uint64_t value = 0;
  bool ok = false;
};

// A leading 0x means hexadecimal and a leading zero octal, so 010 is 8 and 08 fails. A prefix with
// nothing after it, such as 0x, is a valid zero. A lone "0" has no prefix and is read as decimal.
Ipv4Number parse_ipv4_number(std::string_view input) {
  if (input.empty()) return {};
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return {0, true};
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return {};
    }
    value = value * radix + digit;
    // The cap lies above every limit that parse_ipv4 tests, so a clamped value is still refused
    // there, and the next multiplication cannot overflow 64 bits.
    if (value > kCap) value = kCap;
  }
  return {value, true};
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored. A last part of
// digits counts even when it is no valid number, so a.09 goes to parse_ipv4 and fails there
// instead of passing as a domain.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).ok;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const Ipv4Number n = parse_ipv4_number(part);
    if (!n.ok) return std::nullopt;
    numbers.push_back(n.value);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t count = numbers.size();
  // The last number fills all the bytes that the earlier ones leave: with two parts its limit is
  // 2^24, so 127.1 means 127.0.0.1. There are one to four numbers here, so the shift is at most
  // 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

// Takes the text between the brackets. piece_index is the next 16-bit piece to fill, and compress
// remembers where "::" stood. Pieces after the gap are first written right behind it and moved to
// the end once the input is used up.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> char { return i < n ? input[i] : '\0'; };
  auto eof = [&](std::size_t i) { return i >= n; };

  // A leading colon is valid only as half of "::", so both are taken here. The gap counts as one
  // piece from the start.
  if (!eof(p) && input[p] == ':') {
    if (at(p + 1) != ':' || eof(p + 1)) return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof(p)) {
    if (piece_index == 8) return std::nullopt;
    // This colon is the second of "::", as the first was taken along with the piece before it. The
    // gap stands for at least one zero piece, so piece_index moves on. A second gap would make the
    // address ambiguous and fails.
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof(p) && is_ascii_hex(input[p])) {
      value = value * 0x10 + hex_value(input[p]);
      ++p;
      ++length;
    }
    if (!eof(p) && input[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read are the first decimal number of an embedded IPv4 address, so they are
      // given back and read again in base ten. That address fills two pieces and so cannot start
      // after piece 6.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof(p)) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof(p) || !is_ascii_digit(input[p])) return std::nullopt;
        while (!eof(p) && is_ascii_digit(input[p])) {
          const unsigned number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero is refused, so 01 is not accepted as octal or as
            // decimal.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1 and then 2 give 1 * 256 + 2 = 258. The index
        // therefore moves on after the second and the fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (!eof(p) && input[p] == ':') {
      ++p;
      // A single colon needs something after it, so "1:" fails.
      if (eof(p)) return std::nullopt;
    } else if (!eof(p)) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    // Moves the pieces behind the gap to the end, last one first, and swaps zeros into their
    // places. For 1::2, piece_index was 3 and compress is 2, so a single swap takes the 2 from
    // piece 2 to piece 7.
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first of the longest runs of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before has already written its own colon, so one more makes "::". At the start
      // there is none yet, and both are written.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kLowerHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// libidn2 returns memory from malloc, so it is released with free and not with delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

struct IdnaResult {
  int rc = IDN2_OK;
  std::string text;
};

// Runs one label through nontransitional UTS 46 processing. Success without any output is turned
// into IDN2_MALLOC, so callers need to test only rc before they use the text.
IdnaResult idn2_lookup(const std::string& label) {
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const std::unique_ptr<char, FreeDeleter> out(raw);
  if (rc != IDN2_OK || !out) return {rc == IDN2_OK ? IDN2_MALLOC : rc, {}};
  return {IDN2_OK, out.get()};
}

std::vector<char32_t> decode_utf8(std::string_view s) {  // s is valid UTF-8
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b0 = byte(s[i]);
    // In valid UTF-8 the lead byte alone gives the length: below E0 two bytes, below F0 three,
    // otherwise four.
    const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1Fu) : length == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t j = 1; j < length && i + j < s.size(); ++j) cp = (cp << 6) | (byte(s[i + j]) & 0x3Fu);
    out.push_back(cp);
    i += length;
  }
  return out;
}

// RFC 3492 Punycode encoding of one label.
std::optional<std::string> punycode_encode(const std::vector<char32_t>& input) {
  constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  // Adapts the digit thresholds to the size of the last delta, so that similar deltas get short
  // codes. The first delta is divided by 700 because it is usually far larger than the later ones,
  // which are halved.
  auto adapt = [](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + ((kBase - kTMin + 1) * delta) / (delta + kSkew);
  };
  auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  // The ASCII characters come first, in their order, followed by a hyphen if there are any. The
  // other code points are then coded by value and by place of insertion.
  const std::uint64_t basic = out.size();
  std::uint64_t handled = basic;
  if (basic > 0) out += '-';
  std::uint64_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    std::uint64_t m = UINT32_MAX;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Each round takes the next larger code point m, and delta counts the insertion steps up to
    // it. For "bücher" five letters are done and m is 252, so delta is (252 - 128) * 6 = 744, and
    // the "b" before the "ü" makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c == n) {
        // Writes delta as a variable-length number, lowest digit first; a digit below its
        // threshold t ends it. With a bias of 72, 745 gives k, v and a, so the result is
        // "bcher-kva".
        std::uint64_t q = delta;
        for (std::uint64_t k = kBase;; k += kBase) {
          const std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    // The sums are 64 bits wide, so a delta that outgrows 32 bits is caught here after the pass
    // instead of wrapping during it.
    if (delta > UINT32_MAX) return std::nullopt;
    ++delta;
    ++n;
  }
  return out;
}

// libidn2 always applies the hyphen rules (no "--" in the third and fourth places, none at either end), which
// UTS 46 applies only with CheckHyphens, false here. For such a label, libidn2 maps and checks it with "aaaa"
// in front and "a" behind (an "a" composes with nothing before it and joins nothing; four of them keep the
// third and fourth places hyphen-free), then the mapped label comes back out of the A-label, loses the padding
// and is encoded here.
std::optional<std::string> hyphenated_label_to_ascii(std::string_view label) {
  const IdnaResult padded = idn2_lookup("aaaa" + std::string(label) + "a");
  if (padded.rc != IDN2_OK) return std::nullopt;
  std::string mapped = padded.text;
  if (mapped.starts_with("xn--")) {
    char* raw = nullptr;
    const int rc = idn2_to_unicode_8z8z(mapped.c_str(), &raw, 0);
    const std::unique_ptr<char, FreeDeleter> out(raw);
    if (rc != IDN2_OK || !out) return std::nullopt;
    mapped = out.get();
  }
  // An "a" that took a combining mark into itself is no longer a bare "a".
  if (mapped.size() < 6 || !mapped.starts_with("aaaa") || mapped.back() != 'a') return std::nullopt;
  // Drops the four letters in front and the one behind. The size test above leaves at least one
  // byte between them.
  mapped = mapped.substr(4, mapped.size() - 5);
  // Without the hyphen rules UTS 46 still refuses a label that starts with "xn--" or with a combining mark.
  if (mapped.starts_with("xn--")) return std::nullopt;
  const std::vector<char32_t> points = decode_utf8(mapped);
  if (points.empty()) return std::nullopt;
  std::string first;
  // Takes the first whole character: its lead byte and the continuation bytes after it. It is
  // looked up alone, because the padding in front hid a leading combining mark from the first
  // lookup.
  for (std::size_t i = 0; i < mapped.size() && (i == 0 || (byte(mapped[i]) & 0xC0) == 0x80); ++i) first += mapped[i];
  if (idn2_lookup(first).rc == IDN2_LEADING_COMBINING) return std::nullopt;
  bool ascii = true;
  for (char32_t c : points) ascii = ascii && c < 0x80;
  // Mapping can leave pure ASCII, for example from full-width letters, and then no "xn--" form is
  // needed.
  if (ascii) return mapped;
  const auto encoded = punycode_encode(points);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

std::optional<std::string> label_to_ascii(std::string_view label) {
  const IdnaResult direct = idn2_lookup(std::string(label));
  if (direct.rc == IDN2_OK) return direct.text;
  // Just the two hyphen errors get a second attempt; for any other error the label is refused.
  if (direct.rc == IDN2_HYPHEN_STARTEND || direct.rc == IDN2_2HYPHEN) return hyphenated_label_to_ascii(label);
  return std::nullopt;
}

// Domain to ASCII with beStrict false. ASCII labels map by lower-casing alone; every label with a non-ASCII
// code point goes through UTS 46 processing in libidn2. Labels are handled one
// by one so that libidn2's length limits on the whole name do not apply (VerifyDnsLength is false).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string dotted;
  dotted.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const std::string_view rest = domain.substr(i);
    // U+3002, U+FF0E and U+FF61 are label separators in UTS 46.
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      dotted += '.';
      // Each of these separators is three bytes long, so two more steps besides the loop's own
      // skip the whole character.
      i += 2;
    } else {
      dotted += domain[i];
    }
  }
  std::string result;
  result.reserve(dotted.size());
  bool first = true;
  // An empty label goes through the ASCII branch and adds nothing, so a trailing dot is kept.
  for (std::string_view label : split_on_dots(dotted)) {
    if (!first) result += '.';
    first = false;
    bool ascii = true;
    for (char c : label) ascii = ascii && byte(c) < 0x80;
    // ASCII labels, A-labels among them, are lower-cased and kept as they are: the conformance data accepts
    // A-labels whatever they decode to ("xn--" alone included).
    if (ascii) {
      for (char c : label) result += to_lower(c);
      continue;
    }
    const auto encoded = label_to_ascii(label);
    if (!encoded) return std::nullopt;
    result += *encoded;
  }
  if (result.empty()) return std::nullopt;
  // Tested last, on the finished text, so that characters brought in by percent-decoding are
  // refused too: a%2Fb has become a/b by now.
  for (char c : result)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  return result;
}

struct Host {
  HostKind kind = HostKind::none;
  std::string text;
};

// The text is tested before it is encoded, and "%" is not among the refused characters, so
// existing escapes pass through unchanged.
std::optional<Host> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  std::string out;
  for (char c : input) append_percent_encoded(out, c, EncodeSet::c0_control);
  // "sc:///x" has a host, the empty one; callers tell it from a named host.
  if (out.empty()) return Host{HostKind::empty, {}};
  return Host{HostKind::opaque, std::move(out)};
}

// Brackets mean IPv6 for opaque hosts as well, so they are tested first. Other non-opaque hosts
// are percent-decoded, mapped to ASCII and only then tested for IPv4, so that an address written
// with escapes or full-width digits is recognised too.
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) return parse_opaque_host(input);
  // UTF-8 decode without BOM: ill-formed bytes become U+FFFD, which domain to ASCII then refuses.
  const std::string domain = to_valid_utf8(percent_decode(input));
  const auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, *ascii};
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// After the two characters there must be the end, a slash of either kind, "?" or "#": "c:/x"
// matches and "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The path state keeps existing escapes as typed, so the encoded spellings of a dot must be
// matched here as well, in either letter case.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_c0_or_space(char c) { return byte(c) <= 0x20; }

}  // namespace

enum class ParseState {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser. The state override is supported for the two states the pathname and search setters
// start in, and only as far as those setters need it.
class UrlParser {
 public:
  // Writes into url as it goes, so after a false return url may be half filled; Url::parse drops
  // it then. The parser holds only a view of the local input string and must not outlive this
  // call.
  static bool run(std::string_view raw, const Url* base, Url& url, std::optional<ParseState> state_override) {
    std::string input = to_valid_utf8(raw);
    // Just a full parse trims the ends. A value given to a setter keeps its outer spaces, which
    // are then percent-encoded.
    if (!state_override) {
      std::size_t begin = 0, end = input.size();
      while (begin < end && is_c0_or_space(input[begin])) ++begin;
      while (end > begin && is_c0_or_space(input[end - 1])) --end;
      input = input.substr(begin, end - begin);
    }
    // Tabs and line breaks are dropped everywhere, even in the middle of a scheme or host, before
    // any state sees the text.
    std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    UrlParser parser(input, base, url, state_override);
    return parser.parse();
  }

 private:
  UrlParser(std::string_view input, const Url* base, Url& url, std::optional<ParseState> state_override)
      : input_(input), base_(base), url_(url), override_(state_override), special_(is_special_scheme(url.scheme_)) {}

  static constexpr int kEof = -1;

  // Returns an int so that the end, -1, stays apart from every byte value, zero included.
  int at(std::ptrdiff_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= input_.size()) return kEof;
    return byte(input_[static_cast<std::size_t>(i)]);
  }
  // The text after the current byte; from_pointer includes that byte. The bounds test is needed at
  // the end of input, where substr would throw.
  std::string_view remaining() const {
    const std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? input_.substr(next) : std::string_view{};
  }
  std::string_view from_pointer() const {
    const std::size_t here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? input_.substr(here) : std::string_view{};
  }
  bool special() const { return special_; }
  // The scheme is read for every code point; its kind is worked out once per change.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }

  // A file URL keeps its drive letter: when the path is just "C:", going up a level changes
  // nothing.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  bool set_host(std::string_view text, bool is_opaque) {
    auto host = parse_host(text, is_opaque);
    if (!host) return false;
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    return true;
  }

  // Gives one byte per round to the current state. A state that decrements pointer_ hands the same
  // byte to the next state, because the loop steps forward again. The end of input is a round of
  // its own, with c equal to kEof, in which states flush their buffers. Reading bytes instead of
  // code points is enough, since every delimiter is ASCII.
  bool parse() {
    ParseState state = override_.value_or(ParseState::scheme_start);
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    pointer_ = 0;
    for (;; ++pointer_) {
      const int c = at(pointer_);
      const char ch = c == kEof ? '\0' : static_cast<char>(c);
      auto special_slash = [&] { return c == '/' || (special() && c == '\\'); };
      switch (state) {
        case ParseState::scheme_start:
          if (c != kEof && is_ascii_alpha(ch)) {
            buffer += to_lower(ch);
            state = ParseState::scheme;
          } else if (!override_) {
            state = ParseState::no_scheme;
            --pointer_;
          } else {
            return false;
          }
          break;

        case ParseState::scheme:
          if (c != kEof && (is_ascii_alnum(ch) || ch == '+' || ch == '-' || ch == '.')) {
            buffer += to_lower(ch);
          } else if (c == ':') {
            set_scheme(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = ParseState::file;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
              // With the same special scheme as the base, the text may still be relative, as in
              // "http:x". The next state decides by looking for two slashes.
              state = ParseState::special_relative_or_authority;
            } else if (special()) {
              state = ParseState::special_authority_slashes;
            } else if (remaining().starts_with('/')) {
              state = ParseState::path_or_authority;
              // Steps over the slash that remaining() saw, so the next state looks at the byte
              // after it.
              ++pointer_;
            } else {
              url_.opaque_path_ = std::string();
              state = ParseState::opaque_path;
            }
          } else if (!override_) {
            buffer.clear();
            state = ParseState::no_scheme;
            // There was no valid scheme, so the text is read again from its first byte: the loop's
            // step turns -1 into 0.
            pointer_ = -1;
          } else {
            return false;
          }
          break;

        case ParseState::no_scheme:
          // Relative text needs a base, and a base with an opaque path accepts nothing but a
          // fragment.
          if (!base_ || (base_->has_opaque_path() && c != '#')) return false;
          if (base_->has_opaque_path() && c == '#') {
            set_scheme(base_->scheme_);
            url_.opaque_path_ = base_->opaque_path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = ParseState::fragment;
          } else if (base_->scheme_ != "file") {
            state = ParseState::relative;
            --pointer_;
          } else {
            state = ParseState::file;
            --pointer_;
          }
          break;

        case ParseState::special_relative_or_authority:
          if (c == '/' && remaining().starts_with('/')) {
            state = ParseState::special_authority_ignore_slashes;
            ++pointer_;
          } else {
            state = ParseState::relative;
            --pointer_;
          }
          break;

        case ParseState::path_or_authority:
          if (c == '/') {
            state = ParseState::authority;
          } else {
            state = ParseState::path;
            --pointer_;
          }
          break;

        case ParseState::relative:
          set_scheme(base_->scheme_);
          if (special_slash()) {
            state = ParseState::relative_slash;
          } else {
            // The parts of the base are copied first and then cut back: "?" replaces the query,
            // "#" keeps path and query, and a path drops the last base segment and the query.
            // Empty text keeps all of them, but not the fragment.
            copy_authority_from_base();
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = ParseState::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = ParseState::fragment;
            } else if (c != kEof) {
              url_.query_.reset();
              shorten_path();
              state = ParseState::path;
              --pointer_;
            }
          }
          break;

        case ParseState::relative_slash:
          if (special() && (c == '/' || c == '\\')) {
            state = ParseState::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = ParseState::authority;
          } else {
            // One slash alone keeps the authority of the base and starts a new path from the root.
            copy_authority_from_base();
            state = ParseState::path;
            --pointer_;
          }
          break;

        case ParseState::special_authority_slashes:
          if (c == '/' && remaining().starts_with('/')) {
            state = ParseState::special_authority_ignore_slashes;
            ++pointer_;
          } else {
            state = ParseState::special_authority_ignore_slashes;
            --pointer_;
          }
          break;

        case ParseState::special_authority_ignore_slashes:
          // Skips any number of slashes of either kind, so a special URL with too many or too few
          // of them still finds its host.
          if (c != '/' && c != '\\') {
            state = ParseState::authority;
            --pointer_;
          }
          break;

        case ParseState::authority:
          if (c == '@') {
            // The earlier "@" turned out to belong to the user info, so it goes back in encoded
            // form. For a:b@c@h the password becomes b%40c.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // The first colon splits name from password, and later ones are encoded. The flag
              // lasts beyond an "@", so text after it joins the password.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_percent_encoded(password_token_seen ? url_.password_ : url_.username_, b, EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || special_slash() || c == '?' || c == '#') {
            if (at_sign_seen && buffer.empty()) return false;
            // The buffer holds what follows the last "@", so the pointer goes back to its first
            // byte to read it as the host; the extra one cancels the loop's step. This works
            // because the buffer holds raw bytes, one for each input byte.
            pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = ParseState::host;
          } else {
            buffer += ch;
          }
          break;

        case ParseState::host:
          // Inside brackets a colon is part of an IPv6 address and does not start the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return false;
            if (!set_host(buffer, !special())) return false;
            buffer.clear();
            state = ParseState::port;
          } else if (c == kEof || special_slash() || c == '?' || c == '#') {
            --pointer_;
            // A special URL needs a host. Others may have an empty one, which set_host stores as
            // HostKind::empty.
            if (special() && buffer.empty()) return false;
            if (!set_host(buffer, !special())) return false;
            buffer.clear();
            state = ParseState::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += ch;
          }
          break;

        case ParseState::port:
          if (c != kEof && is_ascii_digit(ch)) {
            buffer += ch;
          } else if (c == kEof || special_slash() || c == '?' || c == '#') {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested after each digit, so port never goes above 655359 and cannot overflow,
                // however long the text is.
                if (port > 65535) return false;
              }
              const auto def = default_port(url_.scheme_);
              // A default port is stored as none, so https with port 443 and https without a port
              // give the same href.
              if (def && *def == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = ParseState::path_start;
            --pointer_;
          } else {
            return false;
          }
          break;

        case ParseState::file:
          set_scheme("file");
          url_.host_kind_ = HostKind::empty;
          url_.host_.clear();
          if (c == '/' || c == '\\') {
            state = ParseState::file_slash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = ParseState::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = ParseState::fragment;
            } else if (c != kEof) {
              url_.query_.reset();
              // Text that starts with its own drive letter replaces the base path; other text is
              // relative to the directory of the base.
              if (!starts_with_windows_drive_letter(from_pointer())) {
                shorten_path();
              } else {
                url_.path_.clear();
              }
              state = ParseState::path;
              --pointer_;
            }
          } else {
            state = ParseState::path;
            --pointer_;
          }
          break;

        case ParseState::file_slash:
          if (c == '/' || c == '\\') {
            state = ParseState::file_host;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_kind_ = base_->host_kind_;
              url_.host_ = base_->host_;
              // A path from the root stays on the drive of the base: "/x" against a base path of
              // C:/a gives C:/x.
              if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                  is_normalized_windows_drive_letter(base_->path_[0])) {
                url_.path_.push_back(base_->path_[0]);
              }
            }
            state = ParseState::path;
            --pointer_;
          }
          break;

        case ParseState::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            // After two slashes a drive letter is taken as the start of the path and not as a host
            // name.
            if (!override_ && is_windows_drive_letter(buffer)) {
              // The buffer stays: the path state takes it as the first segment.
              state = ParseState::path;
            } else if (buffer.empty()) {
              url_.host_kind_ = HostKind::empty;
              url_.host_.clear();
              state = ParseState::path_start;
            } else {
              if (!set_host(buffer, !special())) return false;
              // In a file URL localhost is stored as the empty host, so both spellings give the
              // same href.
              if (url_.host_ == "localhost") {
                url_.host_kind_ = HostKind::empty;
                url_.host_.clear();
              }
              buffer.clear();
              state = ParseState::path_start;
            }
          } else {
            buffer += ch;
          }
          break;

        case ParseState::path_start:
          if (special()) {
            state = ParseState::path;
            // The path state runs even at the end of input and adds an empty segment, so a special
            // URL without a path gets "/".
            if (c != '/' && c != '\\') --pointer_;
          } else if (!override_ && c == '?') {
            url_.query_ = std::string();
            state = ParseState::query;
          } else if (!override_ && c == '#') {
            url_.fragment_ = std::string();
            state = ParseState::fragment;
          } else if (c != kEof) {
            state = ParseState::path;
            if (c != '/') --pointer_;
          } else if (override_ && url_.host_kind_ == HostKind::none) {
            // Setting an empty pathname on a URL without a host leaves one empty segment, which
            // reads back as "/".
            url_.path_.emplace_back();
          }
          break;

        case ParseState::path:
          if (c == kEof || special_slash() || (!override_ && (c == '?' || c == '#'))) {
            if (is_double_dot(buffer)) {
              shorten_path();
              // Without a slash after it, ".." still names a directory, so an empty segment keeps
              // the final slash: /a/b/.. becomes /a/.
              if (!special_slash()) url_.path_.emplace_back();
            } else if (is_single_dot(buffer) && !special_slash()) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // The spelling "C|" becomes "C:", but only as the first segment of a file path.
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = ParseState::query;
            }
            if (c == '#') {
              url_.fragment_ = std::string();
              state = ParseState::fragment;
            }
          } else {
            append_percent_encoded(buffer, ch, EncodeSet::path);
          }
          break;

        case ParseState::opaque_path:
          if (c == '?') {
            url_.query_ = std::string();
            state = ParseState::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = ParseState::fragment;
          } else if (c == ' ') {
            // A space right before the query or fragment is encoded, so that removing those keeps the path.
            const std::string_view rest = remaining();
            *url_.opaque_path_ += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
          } else if (c != kEof) {
            append_percent_encoded(*url_.opaque_path_, ch, EncodeSet::c0_control);
          }
          break;

        case ParseState::query:
          if ((!override_ && c == '#') || c == kEof) {
            // The apostrophe is encoded only for special schemes, so the set is chosen by scheme
            // when the buffered query is flushed.
            const EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
            if (!url_.query_) url_.query_ = std::string();
            for (char b : buffer) append_percent_encoded(*url_.query_, b, set);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = ParseState::fragment;
            }
          } else {
            buffer += ch;
          }
          break;

        case ParseState::fragment:
          if (c != kEof) append_percent_encoded(*url_.fragment_, ch, EncodeSet::fragment);
          break;
      }
      // The standard's loop test: stop once the pointer, as this step left it, is at the end.
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return true;
  }

  std::string_view input_;
  const Url* base_;
  Url& url_;
  std::optional<ParseState> override_;
  std::ptrdiff_t pointer_ = 0;
  bool special_ = false;
};

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  if (!UrlParser::run(input, base, url, std::nullopt)) return std::nullopt;
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::effective_port() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (has_host()) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!has_opaque_path() && path_.size() > 1 && path_[0].empty()) {
    // Without this, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += pathname();
  // A query or fragment that is present but empty still writes its "?" or "#" here, while search
  // and hash give empty text for it.
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }

std::string Url::host() const {
  if (!has_host()) return "";
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return has_host() ? host_ : ""; }
std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

std::string Url::origin() const {
  // A blob URL takes its origin from the URL in its path, and only when that one is http or https.
  // The recursion therefore goes one level deep.
  if (scheme_ == "blob") {
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  // The text "null" stands for an opaque origin, so two URLs that both give it do not share an
  // origin.
  return "null";
}

void Url::set_pathname(std::string_view value) {
  if (has_opaque_path()) return;
  // The parser only appends segments, so the old ones must go first. With the state override set,
  // "?" and "#" in value are encoded instead of ending the path.
  path_.clear();
  UrlParser::run(value, nullptr, *this, ParseState::path_start);
}

void Url::set_search(std::string_view value) {
  // Empty text removes the query, while "?" alone leaves an empty one, which href shows as a bare
  // "?".
  if (value.empty()) {
    query_.reset();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  query_ = std::string();
  UrlParser::run(value, nullptr, *this, ParseState::query);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Encodes one name or value of a form, so the separators "&" and "=" are escaped as well: "a b&c"
// gives "a+b%26c". A real plus becomes %2B, which keeps it apart from a space.
std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == ' ') {
      out += '+';
    } else {
      append_percent_encoded(out, c, EncodeSet::form);
    }
  }
  return out;
}

}  // namespace velmora::support
