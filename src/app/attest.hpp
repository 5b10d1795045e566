#pragma once
// Attestation tags: HMAC-SHA-256 under the built-in key of the prefix followed by the nonce.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::app {

inline constexpr std::size_t ATTEST_KEY_SIZE = 64;
inline constexpr std::size_t ATTEST_NONCE_CHARS = 64;

// The built-in prefix (7 ASCII bytes) that stands before every nonce.
std::string_view attest_prefix();
// True when the build carries the development key rather than the site's.
bool attest_key_is_development();

// HMAC-SHA-256 of `message` under a 64-byte key, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::span<const std::uint8_t, ATTEST_KEY_SIZE> key, std::string_view message);

// The tag for `nonce` (cut to its first 64 scalar values) under the built-in key.
std::string attestation_tag(std::string_view nonce);

}  // namespace velmora::app
