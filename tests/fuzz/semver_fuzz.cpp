// Splits the input at line feeds into up to three version texts. Each that parses must print back as itself,
// parse again to an equal version, and the order must be reflexive, antisymmetric and transitive on them.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/semver.hpp"

namespace {

using velmora::support::SemVer;

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\na: %s\nb: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<SemVer> versions;
  for (int part = 0; part < 3; ++part) {
    const auto lf = input.find('\n');
    const std::string_view text = input.substr(0, lf);
    if (auto v = SemVer::parse(text)) {
      const std::string shown = v->to_string();
      // Identifiers are kept as written, so the display form is the input itself.
      if (shown != text) fail("to_string differs from the parsed text", std::string(text), shown);
      const auto again = SemVer::parse(shown);
      if (!again) fail("display form does not parse", shown, "");
      if (!(*again == *v) || (*again <=> *v) != 0) fail("re-parse is not equal", shown, again->to_string());
      versions.push_back(std::move(*v));
    }
    if (lf == std::string_view::npos) break;
    input.remove_prefix(lf + 1);
  }

  for (const SemVer& a : versions) {
    for (const SemVer& b : versions) {
      const int ab = sign(a <=> b);
      if (ab != -sign(b <=> a)) fail("order is not antisymmetric", a.to_string(), b.to_string());
      if ((ab == 0) != (a == b)) fail("== disagrees with <=>", a.to_string(), b.to_string());
      // Versions that compare equal are the same text: no two spellings share a rank.
      if ((ab == 0) != (a.to_string() == b.to_string()))
        fail("equal rank, different text", a.to_string(), b.to_string());
      for (const SemVer& c : versions) {
        if (ab <= 0 && sign(b <=> c) <= 0 && sign(a <=> c) > 0)
          fail("order is not transitive", a.to_string(), c.to_string());
      }
    }
  }
  return 0;
}
