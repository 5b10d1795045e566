/*
 * Builds an attestation tag by joining the prefix to the shortened nonce, running HMAC-SHA-256
 * over the result and writing the digest as hex. The built-in key is rebuilt from the build-time
 * table in a KeyBuffer for each tag and zeroed when that buffer goes out of scope. The hashing
 * function takes its key as an argument, so it works with any 64-byte key and not just the
 * built-in one.
 */
#include "app/attest.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "attest_table.hpp"
#include "support/text.hpp"

namespace velmora::app {
namespace {

using attest_build::ATTEST_INDEX_START;
using attest_build::ATTEST_INDEX_STEP;
using attest_build::ATTEST_KEY_TABLE;
using attest_build::ATTEST_MASK;

// Wipes the unmasked key on every way out of the scope.
class KeyBuffer {
 public:
  KeyBuffer() {
    for (std::size_t i = 0; i < ATTEST_KEY_SIZE; ++i) {
      // The sum is cut to its low byte, so a sum of 0x1fe gives 0xfe. The table must have been
      // made with the same start, step and mask, or the key comes out different.
      const auto index_byte = static_cast<std::uint8_t>((ATTEST_INDEX_START + i * ATTEST_INDEX_STEP) & 0xffu);
      bytes_[i] = static_cast<std::uint8_t>(ATTEST_KEY_TABLE[i] ^ index_byte ^ ATTEST_MASK);
    }
  }
  ~KeyBuffer() { sodium_memzero(bytes_.data(), bytes_.size()); }
  // With copying off, the destructor has one array to wipe.
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  std::span<const std::uint8_t, ATTEST_KEY_SIZE> view() const { return bytes_; }

 private:
  std::array<std::uint8_t, ATTEST_KEY_SIZE> bytes_{};
};

}  // namespace

std::string_view attest_prefix() { return {attest_build::ATTEST_PREFIX.data(), attest_build::ATTEST_PREFIX.size()}; }

bool attest_key_is_development() { return attest_build::ATTEST_KEY_IS_DEVELOPMENT; }

std::string hmac_sha256_hex(std::span<const std::uint8_t, ATTEST_KEY_SIZE> key, std::string_view message) {
  // A 64-byte key fills one SHA-256 block, so libsodium uses it as it is (RFC 2104: neither hashed nor padded).
  crypto_auth_hmacsha256_state state;
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> tag{};
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, tag.data());
  // The hash state was derived from the key, so it is wiped too.
  sodium_memzero(&state, sizeof state);

  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(tag.size() * 2);
  for (const unsigned char byte : tag) {
    // High half first: 0xa5 becomes "a5".
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  sodium_memzero(tag.data(), tag.size());
  return hex;
}

std::string attestation_tag(std::string_view nonce) {
  std::string message(attest_prefix());
  message.append(support::cut_chars(nonce, ATTEST_NONCE_CHARS));
  const KeyBuffer key;
  return hmac_sha256_hex(key.view(), message);
}

}  // namespace velmora::app
