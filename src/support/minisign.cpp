/*
 * Checks an Ed25519 signature over a block of bytes, given a Minisign public key file and
 * signature file, both wrapped in an outer layer of Base64. The two take the same path: strict
 * decoding under a size cap, a split into lines, checks of line count and prefixes, then decoding
 * of the inner binary line to an exact length. verify reads the key first, then the signature,
 * compares their key ids, and checks the data before the trusted comment. The line views point
 * into the decoded buffers, so those buffers must outlive them.
 */
#include "support/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace velmora::support::minisign {
namespace {

// Caps on the decoded files; a real key file is about 100 bytes and a real signature file a few hundred.
constexpr std::size_t kMaxKeyFileBytes = 4 * 1024;
constexpr std::size_t kMaxSignatureFileBytes = 16 * 1024;

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kAlgorithmBytes = 2;
// Two algorithm bytes, eight key id bytes and the 32-byte key make 42 bytes. The signature line
// has the same head before its 64-byte signature, which makes 74.
constexpr std::size_t kKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::unexpected<VerifyError> fail(std::string message) { return std::unexpected(VerifyError{std::move(message)}); }

// The local static runs the initialisation once, even with several threads, and later calls reuse
// its result. sodium_init returns 1 when the library is already set up, so only a negative value
// is a failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict standard Base64 with padding: no white space, no stray characters, no non-zero padding bits.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t max_bytes) {
  // Padding can make the real length up to two bytes shorter than this estimate, hence the slack:
  // a 74-byte line takes 100 characters, estimated at 75. The exact cap is tested after decoding.
  if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > max_bytes + 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder may stop at a foreign character and still return 0, so
  // success also needs that pointer to be at the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length > max_bytes) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Lines of a decoded file: split at line feeds, one carriage return before each dropped, and a final line
// feed allowed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines. A line feed too many at the end gives one more, empty line, which
  // the callers' exact line counts refuse.
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

std::expected<PublicKey, VerifyError> read_public_key(std::string_view base64) {
  const auto file = decode_base64(base64, kMaxKeyFileBytes);
  if (!file) return fail("public key is not valid Base64 or is too large");
  const auto lines = split_lines(as_text(*file));
  if (lines.size() != 2) return fail("public key file does not have two lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("public key file has no untrusted comment line");
  const auto key_line = decode_base64(lines[1], kKeyLineBytes);
  if (!key_line || key_line->size() != kKeyLineBytes) return fail("public key line is malformed");
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd') return fail("public key algorithm is not supported");
  PublicKey key;
  std::copy_n(key_line->begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
  std::copy_n(key_line->begin() + kAlgorithmBytes + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

}  // namespace

VerifyResult verify(std::string_view public_key_base64, std::string_view signature_base64,
                    std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return fail("the cryptography library could not start");
  const auto key = read_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());

  const auto file = decode_base64(signature_base64, kMaxSignatureFileBytes);
  if (!file) return fail("signature is not valid Base64 or is too large");
  const auto lines = split_lines(as_text(*file));
  if (lines.size() != 4) return fail("signature file does not have four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("signature file has no untrusted comment line");
  const auto signature_line = decode_base64(lines[1], kSignatureLineBytes);
  if (!signature_line || signature_line->size() != kSignatureLineBytes) return fail("signature line is malformed");
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("signature file has no trusted comment line");
  const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  const auto global_signature = decode_base64(lines[3], crypto_sign_BYTES);
  if (!global_signature || global_signature->size() != crypto_sign_BYTES) {
    return fail("global signature line is malformed");
  }

  const std::uint8_t* const algorithm = signature_line->data();
  const bool prehashed = algorithm[0] == 'E' && algorithm[1] == 'D';
  const bool legacy = algorithm[0] == 'E' && algorithm[1] == 'd';
  if (!prehashed && !legacy) return fail("signature algorithm is not supported");
  // Comparing ids first gives a mismatched key its own error message. The id proves nothing by
  // itself, since it is a plain field in both files.
  if (!std::equal(key->key_id.begin(), key->key_id.end(), signature_line->begin() + kAlgorithmBytes)) {
    return fail("signature key id does not match the public key");
  }
  const std::uint8_t* const signature = signature_line->data() + kAlgorithmBytes + kKeyIdBytes;

  int verified = -1;
  if (prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b hash instead of the data, so the hash
    // must have this full length to match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, data.data(), data.size(), key->key.data());
  }
  if (verified != 0) return fail("signature does not match the data");

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  // The signed bytes are the 64 signature bytes and then the comment text, without its prefix and
  // line ending.
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), signed_comment.data(), signed_comment.size(),
                                  key->key.data()) != 0) {
    return fail("global signature does not match the trusted comment");
  }
  return {};
}

}  // namespace velmora::support::minisign
