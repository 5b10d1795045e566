// The packed start page and the store that decodes it.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "velmora/settings.hpp"

namespace velmora::context {
namespace {

// The start page as the build makes it: the source page with the configured site address filled in.
std::string expected_start_page() {
  // Binary mode keeps line ends as they are, since the result is compared byte for byte with the
  // decoded page.
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/dist/index.html", std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  std::string page = std::move(content).str();
  const std::string placeholder = "@SITE_ADDRESS@";
  // Only the first placeholder is replaced. The start-page test separately checks that none is
  // left in the packed page.
  const auto at = page.find(placeholder);
  if (at != std::string::npos) page.replace(at, placeholder.size(), SITE_ADDRESS);
  return page;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AssetStoreLookup, StartPageDecodesToTheBuiltPage) {
  const AssetStore store(packed_asset_table());
  // Not a precondition of lookup: other tests here look pages up without calling it.
  store.prepare();
  const auto page = store.lookup("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string text = as_text(*page);
  EXPECT_EQ(text, expected_start_page());
  EXPECT_TRUE(text.starts_with("<!doctype html>"));
  EXPECT_EQ(text.find("@SITE_ADDRESS@"), std::string::npos);
  for (const char* expected : {"<title>Velmora Deveri</title>", "İnternet bağlantısı yok",
                               "Velmora Deveri açılamadı. Bağlantın gelince kendiliğinden açılır.", "Tekrar dene"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // Every call decodes afresh and hands out its own buffer.
  EXPECT_EQ(store.lookup("/index.html"), page);
}

// Keys are not normalised. The leading slash, the case and a query are all part of the key, and
// "/" does not stand for the index page.
TEST(AssetStoreLookup, KeysMatchByteForByte) {
  const AssetStore store(packed_asset_table());
  for (const char* key : {"index.html", "/INDEX.HTML", "/Index.html", "/index.html?x", "/index.html/", "/", "",
                          "//index.html", "/index.htm"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store.lookup(key).has_value());
  }
}

TEST(AssetStoreEntries, OnePairReferringToReadOnlyData) {
  const PackedAssetTable table = packed_asset_table();
  const AssetStore store(table);
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "/index.html");
  // Not copied: the store hands out the table's own bytes.
  EXPECT_EQ(entries[0].bytes.data(), table.pages[0].bytes.data());
  // Smaller than the page itself, because the entry holds the compressed bytes and not the decoded
  // text.
  EXPECT_LT(entries[0].bytes.size(), expected_start_page().size());

  // The stored bytes are one Brotli stream as the reference decoder reads it.
  std::vector<std::uint8_t> decoded(expected_start_page().size());
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream that
  // decodes to more than the expected page makes the call fail instead of running past the buffer.
  std::size_t size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(entries[0].bytes.size(), entries[0].bytes.data(), &size, decoded.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  decoded.resize(size);
  EXPECT_EQ(as_text(decoded), expected_start_page());
}

// The packed table carries no hashes, so a known page and an unknown key both give an empty list.
TEST(AssetStoreContentHashes, EmptyForEveryKey) {
  const AssetStore store(packed_asset_table());
  for (const char* key : {"/index.html", "/", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(store.content_hashes(key).empty());
  }
  // Global hashes come first, then the page's own.
  static constexpr std::string_view global[] = {"'sha256-g'"};
  static constexpr std::string_view own[] = {"'sha256-p'"};
  static const PackedPageHashes pages[] = {{"/a", own}};
  // The page list is empty, so hashes are found without the page's bytes being present. "/b" has
  // no entry of its own and gets just the global hash.
  const AssetStore with_hashes(PackedAssetTable{{}, global, pages});
  EXPECT_EQ(with_hashes.content_hashes("/a"), (std::vector<std::string_view>{"'sha256-g'", "'sha256-p'"}));
  EXPECT_EQ(with_hashes.content_hashes("/b"), (std::vector<std::string_view>{"'sha256-g'"}));
}

// Each function takes its own copy of the stored bytes and returns it damaged, so the packed table
// is never touched.
struct DamageCase {
  const char* name;
  std::vector<std::uint8_t> (*damage)(std::vector<std::uint8_t>);
};

// The rows cover both ways a stream can be wrong: it ends too early or can't be decoded, or it
// decodes fully but bytes are left over. The second kind must be refused too, even when the
// leftover is a complete stream.
const DamageCase DAMAGE_CASES[] = {
    {"Empty", [](std::vector<std::uint8_t>) { return std::vector<std::uint8_t>{}; }},
    {"TruncatedByOne",
     [](std::vector<std::uint8_t> b) {
       b.pop_back();
       return b;
     }},
    {"TruncatedToHalf",
     [](std::vector<std::uint8_t> b) {
       b.resize(b.size() / 2);
       return b;
     }},
    {"OnlyTheFirstByte",
     [](std::vector<std::uint8_t> b) {
       b.resize(1);
       return b;
     }},
    {"TrailingBytes",
     [](std::vector<std::uint8_t> b) {
       b.push_back(0);
       return b;
     }},
    {"SecondStreamAppended",
     [](std::vector<std::uint8_t> b) {
       // Copied first, because inserting a vector's own range into itself is not allowed: growing
       // it may invalidate the iterators being read.
       const auto copy = b;
       b.insert(b.end(), copy.begin(), copy.end());
       return b;
     }},
    {"LastByteFlipped",  // sets the padding bits after the last meta-block, which must be zero
     [](std::vector<std::uint8_t> b) {
       b.back() = static_cast<std::uint8_t>(b.back() ^ 0xFF);
       return b;
     }},
    {"AllBytesFlipped",
     [](std::vector<std::uint8_t> b) {
       for (auto& byte : b) byte = static_cast<std::uint8_t>(byte ^ 0xFF);
       return b;
     }},
    {"Garbage", [](std::vector<std::uint8_t> b) { return std::vector<std::uint8_t>(b.size(), 0xFF); }},
};

class DamagedStreamTest : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStreamTest, GivesNothing) {
  const auto stored = packed_asset_table().pages[0].bytes;
  // The store refers to these bytes and doesn't copy them, so this vector has to outlive it.
  const std::vector<std::uint8_t> damaged = GetParam().damage({stored.begin(), stored.end()});
  const PackedAsset pages[] = {{"/index.html", damaged}};
  const AssetStore store(PackedAssetTable{pages, {}, {}});
  // A damaged page gives no result at all, not the part that was decoded before the error.
  EXPECT_FALSE(store.lookup("/index.html").has_value());
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedStreamTest, testing::ValuesIn(DAMAGE_CASES),
                         [](const auto& named) { return std::string(named.param.name); });

// The cap is inclusive: a page of exactly `size` bytes is found, while a cap one byte lower gives
// nothing rather than a page cut short. A larger cap changes nothing.
TEST(AssetStoreLookup, DecodedSizeIsCapped) {
  const std::size_t size = expected_start_page().size();
  struct Cap {
    const char* name;
    std::size_t cap;
    bool found;
  };
  for (const Cap& c : {Cap{"Exact", size, true}, Cap{"OneShort", size - 1, false}, Cap{"Tiny", 1, false},
                       Cap{"Generous", size * 100, true}}) {
    SCOPED_TRACE(c.name);
    const AssetStore store(packed_asset_table(), c.cap);
    EXPECT_EQ(store.lookup("/index.html").has_value(), c.found);
  }
}

}  // namespace
}  // namespace velmora::context
