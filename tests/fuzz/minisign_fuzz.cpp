// minisign::verify on untrusted key and signature text must never crash. The first byte picks whether the
// pieces go in as they are (exercising the outer Base64) or wrapped in Base64 first (reaching the line parsing).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "support/minisign.hpp"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Pieces are separated by a NUL byte: key, signature, then the signed data.
std::string_view take(std::string_view& rest) {
  const auto nul = rest.find('\0');
  const std::string_view piece = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (sodium_init() < 0) std::abort();
  const bool wrap = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view key = take(rest);
  const std::string_view signature = take(rest);
  const std::span<const std::uint8_t> signed_data(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

  const auto result = wrap ? velmora::support::minisign::verify(base64(key), base64(signature), signed_data)
                           : velmora::support::minisign::verify(key, signature, signed_data);
  // A key file holds at least the comment prefix, a line feed and the 56-character key line, so a shorter key
  // that verifies means a check was skipped.
  if (result && key.size() < 76) std::abort();
  if (!result && result.error().message.empty()) std::abort();
  return 0;
}
