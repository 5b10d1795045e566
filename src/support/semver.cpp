/*
 * Reads strict semantic version text into three numbers and two identifier lists, prints it back,
 * and defines a total order over the results. parse cuts the text from the right: the build part
 * at the first plus, then the pre-release part at the first hyphen before it, and the rest must be
 * exactly three numbers. Identifiers stay text, so numeric ones have no size limit and are
 * compared as digit strings. The order goes through the numbers, the pre-release list and the
 * build list, each list with its own identifier rule.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <limits>

namespace velmora::support {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A version number or numeric pre-release identifier: "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value, 18446744073709551615, passes
    // because 1844674407370955161 equals the limit for a last digit of 5; for a last digit of 6
    // the limit is one lower and the text is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // The empty test catches a leading, doubled or trailing dot: "1." leaves an empty rest, which
    // the next round refuses.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

std::strong_ordering bytes_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Digit strings of any length by value: strip leading zeros, then the longer is larger, else byte order.
std::strong_ordering digits_by_value(std::string_view a, std::string_view b) {
  // Zero becomes an empty view, so "0" and "000" are equal here, while "010" becomes "10" and
  // beats "9" on length alone.
  const auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const std::string_view va = strip(a);
  const std::string_view vb = strip(b);
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  return bytes_order(va, vb);
}

std::strong_ordering pre_identifier_order(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  // Numeric pre-release identifiers have no leading zeros, so value order is digit-string order.
  if (na && nb) return digits_by_value(a, b);
  // Numeric identifiers rank below the others: 1.0.0-1 comes before 1.0.0-alpha.
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return bytes_order(a, b);
}

std::strong_ordering build_identifier_order(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    if (auto by_value = digits_by_value(a, b); by_value != 0) return by_value;
    // Same value: fewer leading zeros, that is the shorter text, ranks lower.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return bytes_order(a, b);
}

// The first differing pair decides. If one list is the start of the other, the shorter ranks
// lower, so 1.0.0-alpha comes before 1.0.0-alpha.1.
template <class Compare>
std::strong_ordering list_order(const std::vector<std::string>& a, const std::vector<std::string>& b, Compare compare) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto c = compare(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  std::optional<std::string_view> build_text;
  // The plus must be cut off first, because build identifiers may hold hyphens: in 1.0.0+a-b the
  // hyphen starts no pre-release part.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  // The core holds only digits and dots, so the first hyphen starts the pre-release part.
  std::optional<std::string_view> pre_text;
  if (const auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
    pre_text = rest.substr(hyphen + 1);
    rest = rest.substr(0, hyphen);
  }

  SemVer v;
  std::uint64_t* const fields[] = {&v.major_, &v.minor_, &v.patch_};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(rest.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  // The optional tells a missing part from an empty one: 1.0.0- gets here with empty text, and
  // split_identifiers refuses it.
  if (pre_text) {
    auto ids = split_identifiers(*pre_text, true);
    if (!ids) return std::nullopt;
    v.pre_ = std::move(*ids);
  }
  if (build_text) {
    auto ids = split_identifiers(*build_text, false);
    if (!ids) return std::nullopt;
    v.build_ = std::move(*ids);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major_) + '.' + std::to_string(minor_) + '.' + std::to_string(patch_);
  if (!pre_.empty()) out += '-' + join(pre_);
  if (!build_.empty()) out += '+' + join(build_);
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major_ <=> other.major_; c != 0) return c;
  if (auto c = minor_ <=> other.minor_; c != 0) return c;
  if (auto c = patch_ <=> other.patch_; c != 0) return c;
  // A release ranks above its pre-releases. The list order alone would put the empty list first,
  // so this case is settled before it.
  if (pre_.empty() != other.pre_.empty()) {
    return pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = list_order(pre_, other.pre_, pre_identifier_order); c != 0) return c;
  // An empty build list is shorter than any other, so "none ranks below some" falls out of the list order.
  return list_order(build_, other.build_, build_identifier_order);
}

}  // namespace velmora::support
