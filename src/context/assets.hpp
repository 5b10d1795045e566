#pragma once
// The application's built-in pages: a table packed at build time (Brotli streams in read-only data) and the
// store that decodes them on request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::context {

struct PackedAsset {
  std::string_view key;                 // the page's path, starting with "/"
  std::span<const std::uint8_t> bytes;  // one complete Brotli stream
};

struct PackedPageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct PackedAssetTable {
  std::span<const PackedAsset> pages;
  std::span<const std::string_view> global_hashes;  // content-security hashes for every page
  std::span<const PackedPageHashes> page_hashes;
};

// The table generated from dist/ at build time.
PackedAssetTable packed_asset_table();

class AssetStore {
 public:
  static constexpr std::size_t DEFAULT_MAX_DECODED = std::size_t{16} << 20;

  explicit AssetStore(PackedAssetTable table, std::size_t max_decoded = DEFAULT_MAX_DECODED);

  void prepare() const {}
  // The decoded page for an exact key, decoded afresh on every call. Nothing for an unknown key and for a
  // stream that does not decode (damaged, truncated, or larger than the cap): the two are not told apart.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
  // Every key with its stored (compressed) bytes, in table order; refers to read-only data.
  std::span<const PackedAsset> entries() const;
  // The global hashes followed by the page's own.
  std::vector<std::string_view> content_hashes(std::string_view key) const;

 private:
  std::unique_ptr<const PackedAssetTable> table_;
  std::size_t max_decoded_;
};

}  // namespace velmora::context
