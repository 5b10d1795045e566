#pragma once
// Semantic versions as the update manifest and the package carry them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::support {

class SemVer {
 public:
  SemVer() = default;  // 0.0.0

  // Strict SemVer 2.0.0 text: no leading "v", no white space, no missing or empty part. Numbers without leading
  // zeros fit in 64 bits; build identifiers may have leading zeros.
  static std::optional<SemVer> parse(std::string_view text);

  // MAJOR.MINOR.PATCH[-pre][+build]
  std::string to_string() const;

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  const std::vector<std::string>& pre() const { return pre_; }
  const std::vector<std::string>& build() const { return build_; }

  // A total order: SemVer precedence first, then build metadata so that versions differing only there still
  // order (and compare unequal) deterministically.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_;
  std::vector<std::string> build_;
};

}  // namespace velmora::support
