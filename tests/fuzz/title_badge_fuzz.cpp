// Page titles are the site's text: the badge rule must never crash, and a badge it asks for is a positive number
// read from a title that opens with a parenthesis.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/policies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view title(reinterpret_cast<const char*>(data), size);
  const auto badge = velmora::app::title_badge(title);
  if (!badge) return 0;
  if (*badge <= 0 || !title.starts_with('(') || title.find(')') == std::string_view::npos) {
    std::fprintf(stderr, "bad badge %lld for title: %.*s\n", static_cast<long long>(*badge),
                 static_cast<int>(title.size()), title.data());
    std::abort();
  }
  return 0;
}
