// The asset table and the page server's rules, on a table the generator built
// from tests/config/fixtures/site.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kiln/context.h"

namespace talvik_test {
const kiln::AssetTable& fixture_assets();
const kiln::AssetTable& empty_assets();
}

namespace {

constexpr std::string_view kOrigin = "kiln://localhost";

std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string file_of(const kiln::AssetTable& table, std::string_view key) {
  auto bytes = kiln::read_asset(table, key);
  return bytes ? text_of(*bytes) : std::string("<absent>");
}

// A copy of a table whose entries the test may alter.
struct TableCopy {
  std::vector<kiln::AssetEntry> entries;
  std::vector<kiln::DisplacementPair> pairs;
  kiln::AssetTable table;
  explicit TableCopy(const kiln::AssetTable& from)
      : entries(from.assets.entries.begin(), from.assets.entries.end()),
        pairs(from.assets.displacements.begin(), from.assets.displacements.end()),
        table(from) {
    table.assets.entries = entries;
    table.assets.displacements = pairs;
  }
  kiln::AssetEntry& entry(std::string_view key) {
    for (auto& e : entries)
      if (e.key == key) return e;
    throw std::runtime_error("no entry");
  }
};

class AssetTableTest : public ::testing::Test {
 protected:
  const kiln::AssetTable& table = talvik_test::fixture_assets();
  kiln::Result<kiln::ServedAsset> serve(std::string_view path) {
    return kiln::serve_page_request(table, std::string(kOrigin) + std::string(path), kOrigin);
  }
};

TEST_F(AssetTableTest, EveryKeyIsFoundAtItsOwnIndex) {
  const auto listed = kiln::list_assets(table);
  ASSERT_EQ(listed.size(), 9u);
  std::set<size_t> indices;
  for (const auto& [key, stored] : listed) {
    SCOPED_TRACE(std::string(key));
    const kiln::AssetEntry* e = kiln::find_asset_entry(table.assets, key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, key);
    EXPECT_EQ(e->data.data(), stored.data());  // listed bytes are the stored, compressed ones
    indices.insert(static_cast<size_t>(e - table.assets.entries.data()));
    auto file = kiln::read_asset(table, key);
    ASSERT_TRUE(file);
    EXPECT_NE(file->size(), 0u);
  }
  EXPECT_EQ(indices.size(), listed.size());
  EXPECT_EQ(file_of(table, "/assets/app.js"), "export const answer = 42;\n");
}

TEST_F(AssetTableTest, KeyThatHashesOntoAnotherEntryGivesNothing) {
  for (std::string_view key : {"/missing.js", "/INDEX.HTML", "index.html", "/index.html/",
                               "/index.htm", "/assets", ""}) {
    SCOPED_TRACE(std::string(key));
    const auto index = kiln::perfect_hash_index(
        table.assets.hash_key, table.assets.displacements.size(),
        table.assets.displacements.data(), table.assets.entries.size(), key);
    ASSERT_TRUE(index);  // it lands somewhere...
    EXPECT_NE(table.assets.entries[*index].key, key);
    EXPECT_EQ(kiln::find_asset_entry(table.assets, key), nullptr);  // ...but not on its own key
    EXPECT_FALSE(kiln::read_asset(table, key));
  }
}

TEST_F(AssetTableTest, MapWithoutDisplacementPairsAnswersNothing) {
  kiln::PerfectHashMap empty{table.assets.hash_key, {}, table.assets.entries};
  for (const auto& e : table.assets.entries)
    EXPECT_EQ(kiln::find_asset_entry(empty, e.key), nullptr);
  EXPECT_FALSE(kiln::perfect_hash_index(1, 0, nullptr, 5, "/index.html"));
  EXPECT_FALSE(kiln::perfect_hash_index(1, 1, table.assets.displacements.data(), 0, "/index.html"));
}

TEST(EmptyAssetTable, AnswersNothingAndEveryRequestFails) {
  const kiln::AssetTable& empty = talvik_test::empty_assets();
  EXPECT_TRUE(empty.assets.displacements.empty());
  EXPECT_TRUE(kiln::list_assets(empty).empty());
  EXPECT_TRUE(kiln::page_csp_hashes(empty, "/index.html").empty());
  EXPECT_FALSE(kiln::read_asset(empty, "/index.html"));
  auto served = kiln::serve_page_request(empty, "kiln://localhost/", kOrigin);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset not found: index.html");
}

TEST_F(AssetTableTest, RequestPathsAndTheirFallbacks) {
  struct Case { const char* path; const char* served_from; const char* type; };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/recording-indicator", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},  // keys compare byte for byte
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.js?v=2#top", "/assets/app.js", "text/javascript"},
      {"/assets/app.js#top?v=2", "/assets/app.js", "text/javascript"},
      {"/assets%2Fapp.js", "/assets/app.js", "text/javascript"},
      {"/assets%2fapp.js", "/assets/app.js", "text/javascript"},
      {"/assets\\app.js", "/assets/app.js", "text/javascript"},
      {"//assets//./app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/about", "/about.html", "text/html"},       // p + ".html"
      {"/docs", "/docs/index.html", "text/html"},   // p + "/index.html"
      {"/docs/", "/docs/index.html", "text/html"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/page.svg", "/page.svg", "image/svg+xml"},  // no sniffing for .svg
      {"/missing.svg", "/index.html", "image/svg+xml"},
      {"/%zz", "/index.html", "text/html"},         // a bare '%' stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve(c.path);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(text_of(served->bytes), file_of(table, c.served_from));
    EXPECT_EQ(served->content_type, c.type);
  }
}

// What a stored body opens with decides its type before the name does.
TEST_F(AssetTableTest, ContentTypeIsSniffedFromTheBody) {
  using namespace std::string_literals;
  struct Case { std::string body; const char* type; };
  const Case cases[] = {
      {"<!doctype html><p>x</p>", "text/html"},
      {"<!DOCTYPE HTML>", "text/html"},
      {"<div>x</div>", "text/html"},
      {"<p x>", "text/html"},
      {"<!-- a note", "text/html"},
      {"\xEF\xBB\xBF \t\r\n<html>", "text/html"},
      {"\n\n<!-- a note", "text/html"},
      {"<divx>", "text/javascript"},  // a tag must end at a space or '>'
      {"<p", "text/javascript"},
      {"<", "text/javascript"},
      {"\xEF\xBB\xBF", "text/javascript"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"GIF87a..", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVE"s, "text/javascript"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"wOF2....", "font/woff2"},
      {"wOFF....", "font/woff"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"%PDF-1.7", "application/pdf"},
      {" <html>", "text/html"},
      {" %PDF-1.7", "text/javascript"},  // signatures open the body, no white space first
      {"export const answer = 42;", "text/javascript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    std::vector<uint8_t> stored(BrotliEncoderMaxCompressedSize(c.body.size()) + 16);
    size_t stored_size = stored.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      c.body.size(), reinterpret_cast<const uint8_t*>(c.body.data()),
                                      &stored_size, stored.data()));
    stored.resize(stored_size);
    TableCopy copy(table);
    copy.entry("/assets/app.js").data = stored;
    auto served = kiln::serve_page_request(copy.table, "kiln://localhost/assets/app.js", kOrigin);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(text_of(served->bytes), c.body);
    EXPECT_EQ(served->content_type, c.type);
  }
}

TEST_F(AssetTableTest, AddressOutsideTheOriginServesThePage) {
  auto served = kiln::serve_page_request(table, "https://elsewhere.example/assets/app.js", kOrigin);
  ASSERT_TRUE(served);
  EXPECT_EQ(text_of(served->bytes), file_of(table, "/index.html"));
}

TEST_F(AssetTableTest, DamagedEntryIsAbsentAndFallsThroughToThePage) {
  TableCopy copy(table);
  static const uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
  copy.entry("/assets/app.js").data = kGarbage;
  EXPECT_FALSE(kiln::read_asset(copy.table, "/assets/app.js"));
  auto served = kiln::serve_page_request(copy.table, "kiln://localhost/assets/app.js", kOrigin);
  ASSERT_TRUE(served);
  EXPECT_EQ(text_of(served->bytes), file_of(table, "/index.html"));
  EXPECT_EQ(served->content_type, "text/html");

  // A stream cut short is damage too.
  TableCopy cut(table);
  auto& e = cut.entry("/index.html");
  e.data = e.data.first(e.data.size() / 2);
  EXPECT_FALSE(kiln::read_asset(cut.table, "/index.html"));
}

TEST_F(AssetTableTest, WithoutAUsablePageTheRequestFailsNamingThePath) {
  TableCopy copy(table);
  static const uint8_t kGarbage[] = {0x00};
  copy.entry("/index.html").data = kGarbage;
  auto served = kiln::serve_page_request(copy.table, "kiln://localhost/nowhere/x", kOrigin);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset not found: nowhere/x");
  auto root = kiln::serve_page_request(copy.table, "kiln://localhost/", kOrigin);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "asset not found: index.html");
}

TEST_F(AssetTableTest, HtmlIsServedAsValidUtf8) {
  auto legacy = serve("/legacy.html");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(text_of(legacy->bytes), "<html><body>caf\xEF\xBF\xBD</body></html>\n");
  EXPECT_EQ(file_of(table, "/legacy.html"), "<html><body>caf\xE9</body></html>\n");
  EXPECT_EQ(legacy->content_type, "text/html");
}

TEST_F(AssetTableTest, PathIsDecodedAsUtf8WithReplacement) {
  TableCopy copy(table);
  static const uint8_t kGarbage[] = {0x00};
  copy.entry("/index.html").data = kGarbage;
  auto served = kiln::serve_page_request(copy.table, "kiln://localhost/a%FFb", kOrigin);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset not found: a\xEF\xBF\xBD" "b");
}

}  // namespace
