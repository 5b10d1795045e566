// Attestation tags against the openssl tool.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "app/attest.hpp"
#include "attest_spawn.hpp"

namespace velmora::app {
namespace {

using testing_tools::run_tool;
using testing_tools::TempFile;

// Published with the sources for local builds only.
constexpr std::string_view DEVELOPMENT_KEY_HEX =
    "c03f439168c38192de7ee701e1eeee49f72441e9b2a70c02e66989c74b5a7e0d8c11fbe9cf471ae566446ea9de69a77e3adbd23b1dcea7"
    "cac18695e2328186cd";

// High half of the byte first, so 0x3f gives "3f", the digit order openssl expects in hexkey and
// prints in its digest.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

// openssl's HMAC-SHA-256 of the message (read from a file) under a hex key; empty when openssl fails.
std::string openssl_hmac(std::string_view key_hex, const std::string& message) {
  const TempFile file(message);
  // With -r the digest comes first on the line and a space follows it, so the text before the
  // first space is the tag.
  const auto result = run_tool({"openssl", "dgst", "-r", "-sha256", "-mac", "HMAC", "-macopt",
                                "hexkey:" + std::string(key_hex), file.path().string()});
  if (!result || result->exit_status != 0) return {};
  return result->out.substr(0, result->out.find(' '));
}

bool openssl_available() {
  const auto result = run_tool({"openssl", "version"});
  return result && result->exit_status == 0;
}

// Counts units, not bytes: 64 times a two-byte letter is 128 bytes, which is what tells a cut by
// characters from a cut by bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

struct NonceCase {
  const char* name;
  std::string nonce;
  std::string signed_part;  // what follows the prefix in the message
};

// The signed part holds at most 64 characters. In the mixed row 63 letters and the euro sign make
// exactly 64, so the emoji and the tail fall away.
std::vector<NonceCase> nonce_cases() {
  return {
      {"empty", "", ""},
      {"short", "abc123", "abc123"},
      {"64 characters", repeat("x", 64), repeat("x", 64)},
      {"65 characters", repeat("x", 65), repeat("x", 64)},
      {"64 two-byte characters", repeat("ğ", 64), repeat("ğ", 64)},
      {"multi-byte beyond 64", repeat("ğ", 63) + "€😀tail", repeat("ğ", 63) + "€"},
      {"four-byte characters", repeat("😀", 70), repeat("😀", 64)},
  };
}

class AttestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!openssl_available()) GTEST_SKIP() << "openssl is not installed";
  }
};

TEST_F(AttestTest, HmacMatchesOpensslForEveryMessageShape) {
  std::array<std::uint8_t, ATTEST_KEY_SIZE> key{};
  randombytes_buf(key.data(), key.size());
  for (const auto& c : nonce_cases()) {
    SCOPED_TRACE(c.name);
    // The HMAC function itself cuts nothing, so the whole nonce goes in here and signed_part is
    // not used.
    const std::string message = std::string("PREFIX7") + c.nonce;
    const std::string expected = openssl_hmac(hex_of(key), message);
    // openssl_hmac returns an empty text on failure; stopping here reports that instead of a
    // misleading tag mismatch.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(hmac_sha256_hex(key, message), expected);
  }
}

TEST_F(AttestTest, TagsUnderTheBuiltInKeyMatchOpenssl) {
  // The expected tags are computed from the development key, so under another key the comparison
  // would mean nothing.
  if (!attest_key_is_development()) GTEST_SKIP() << "this build carries a key the tests do not know";
  ASSERT_EQ(attest_prefix().size(), 7u);
  for (const auto& c : nonce_cases()) {
    SCOPED_TRACE(c.name);
    const std::string tag = attestation_tag(c.nonce);
    EXPECT_EQ(tag, openssl_hmac(DEVELOPMENT_KEY_HEX, std::string(attest_prefix()) + c.signed_part));
    EXPECT_EQ(tag.size(), 64u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
  }
}

TEST_F(AttestTest, NoncesThatShareTheirFirst64CharactersShareTheTag) {
  // These 64 characters already fill the signed part, so nothing appended to them can change the
  // tag. With 63 of them the next character is the 64th and still counts, which the inequality
  // below relies on.
  const std::string common = repeat("ş", 64);
  EXPECT_EQ(attestation_tag(common + "a"), attestation_tag(common + "b"));
  EXPECT_EQ(attestation_tag(common), attestation_tag(common + "😀"));
  EXPECT_NE(attestation_tag(repeat("ş", 63) + "a"), attestation_tag(repeat("ş", 63) + "b"));
  EXPECT_NE(attestation_tag(""), attestation_tag(" "));
}

}  // namespace
}  // namespace velmora::app
