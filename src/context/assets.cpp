/*
 * Serves the packed pages by decoding them on demand. lookup finds the entry by its key and hands
 * its stream to decode, which grows one output buffer until the stream ends or the size cap is
 * passed. Nothing is cached, and the store holds only views, so the packed data must outlive it.
 * After a move the old store has no table and answers as if empty.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

namespace velmora::context {
namespace {

// Lets the unique_ptr free the decoder on each of decode's return paths.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// One complete Brotli stream, nothing after it, at most `cap` bytes once decoded.
std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stored, std::size_t cap) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  // One byte beyond the cap lets a stream of exactly `cap` bytes finish; anything longer is refused.
  const std::size_t limit = cap + 1;
  // The compressed size is the first guess. It is at least 1, because doubling an empty buffer
  // would never make it grow; 1000 stored bytes give buffers of 1000, 2000, 4000 and so on up to
  // the limit.
  std::vector<std::uint8_t> out(std::clamp<std::size_t>(stored.size(), 1, limit));
  std::size_t total = 0;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    // Worked out anew each round, since the resize below may have moved the buffer.
    std::size_t available_out = out.size() - total;
    std::uint8_t* next_out = out.data() + total;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    total = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Refuses bytes left over after the stream's end, and a result that needed the extra byte.
        if (available_in != 0 || total > cap) return std::nullopt;
        out.resize(total);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The buffer already has its largest size and the decoder still wants room, so the page is
        // over the cap.
        if (out.size() >= limit) return std::nullopt;
        out.resize(std::min(limit, out.size() * 2));
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

AssetStore::AssetStore(PackedAssetTable table, std::size_t max_decoded)
    : table_(std::make_unique<const PackedAssetTable>(std::move(table))), max_decoded_(max_decoded) {}

std::optional<std::vector<std::uint8_t>> AssetStore::lookup(std::string_view key) const {
  if (!table_) return std::nullopt;  // moved from
  for (const PackedAsset& page : table_->pages) {
    // The first equal key decides; if its stream does not decode, no later entry is tried.
    if (page.key == key) return decode(page.bytes, max_decoded_);
  }
  return std::nullopt;
}

std::span<const PackedAsset> AssetStore::entries() const {
  if (!table_) return {};
  return table_->pages;
}

// An unknown key still gets the global hashes. Entries that share a key all contribute, in table
// order.
std::vector<std::string_view> AssetStore::content_hashes(std::string_view key) const {
  if (!table_) return {};
  std::vector<std::string_view> hashes(table_->global_hashes.begin(), table_->global_hashes.end());
  for (const PackedPageHashes& page : table_->page_hashes) {
    if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

}  // namespace velmora::context
