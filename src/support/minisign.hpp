#pragma once
// Minisign signature check for update archives (Ed25519, legacy "Ed" and prehashed "ED").
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora::support::minisign {

struct VerifyError {
  std::string message;  // what failed, e.g. "signature key id does not match the public key"
};

using VerifyResult = std::expected<void, VerifyError>;

// public_key_base64: Base64 of a whole public-key file ("untrusted comment: ..." line, then the key line).
// signature_base64: Base64 of a whole .minisig file (untrusted comment, signature, trusted comment, global
// signature). Both texts are untrusted: every size is capped and every field checked before any use.
VerifyResult verify(std::string_view public_key_base64, std::string_view signature_base64,
                    std::span<const std::uint8_t> data);

}  // namespace velmora::support::minisign
