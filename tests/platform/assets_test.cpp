/*
 * Checks the front-end files built into the program against the files on disk, and how the table
 * answers requests for them. A lookup has two layers: the outer optional is empty when the key is
 * unknown, and the inner result holds either the decompressed file or an error about a damaged
 * entry. The tests therefore check the outer layer before they look into the inner one. Most work
 * on the real embedded table; the damage test builds small tables from altered copies of one real
 * stream.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/assets.hpp"
#include "platform/page_bridge.hpp"
#include "test_support.hpp"

using namespace tarvend::platform;

namespace {

const std::filesystem::path kFrontend = TARVEND_FRONTEND_DIR;

std::string read_file(const std::filesystem::path& path) {
  return tarvend::test::file_contents(path);
}

// Every front-end file by its key: "/" + its path under frontend/, dot files left out.
std::map<std::string, std::string> frontend_files() {
  // The map gives each key once, so its size can be compared with the number of table entries.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFrontend)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), kFrontend).generic_string();
    // Both tests are needed: the first catches a dot name at the top, the second one further down.
    // "assets/.cache/x" contains "/.", so files inside a dot directory are left out too.
    bool hidden = relative.front() == '.' || relative.find("/.") != std::string::npos;
    if (!hidden) files["/" + relative] = read_file(entry.path());
  }
  return files;
}

}  // namespace

TEST(EmbeddedAssets, EveryFrontEndFileIsServedDecompressedByteForByte) {
  const auto files = frontend_files();
  // Guards against a wrong or empty directory, for which the loop below would check nothing.
  ASSERT_TRUE(files.contains("/index.html"));
  const AssetTable& table = embedded_asset_table();
  // The loop only shows that each file on disk is in the table; the equal count rules out table
  // entries with no file behind them.
  ASSERT_EQ(table.entries().size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto served = table.serve(key);
    ASSERT_TRUE(served.has_value()) << key << " is not in the table";
    ASSERT_TRUE(served->has_value()) << key << ": " << served->error();
    EXPECT_EQ((*served)->bytes, bytes) << key;
    EXPECT_EQ((*served)->content_type, content_type_for(key));
    // The compression is real: what is stored is the Brotli stream, not the file.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(table.find(key)->compressed.data()),
                          table.find(key)->compressed.size()),
              bytes);
  }
}

TEST(EmbeddedAssets, ThePageLoadsItsScriptAsAModuleUnderItsOwnPolicy) {
  const auto served = embedded_asset_table().serve("/index.html");
  // Stops the test before the dereferences below if the page is unknown or damaged.
  ASSERT_TRUE(served && *served);
  const std::string& html = (*served)->bytes;
  EXPECT_EQ((*served)->content_type, "text/html");
  EXPECT_NE(html.find("<title>Tarvend</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
  EXPECT_NE(html.find("<script type=\"module\" src=\"/assets/main.js\">"), std::string::npos);
  // The policy in the page is the one the shell sends with every file.
  EXPECT_NE(html.find("content=\"" + std::string(kContentSecurityPolicy) + "\""), std::string::npos);
  // No inline script: the policy would refuse it.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST(EmbeddedAssets, ScriptsAreServedWithAJavaScriptType) {
  // A module script served with any other type is refused by the web view.
  for (const auto& entry : embedded_asset_table().entries()) {
    if (entry.path.ends_with(".js")) {
      EXPECT_EQ(content_type_for(entry.path), "text/javascript") << entry.path;
    }
  }
}

TEST(EmbeddedAssets, LookupIsByExactKeyOnly) {
  const AssetTable& table = embedded_asset_table();
  // Keys are compared as they stand: there is no default page for "/", no case folding, no
  // resolving of "..", no decoding of "%00" and no cutting off of a query. Each of these is an
  // unknown key, not a damaged entry.
  for (const char* path : {"", "/", "index.html", "/index.html/", "/INDEX.html", "//index.html",
                           "/assets/../index.html", "/./index.html", "/index.html?x=1", "/index.html%00",
                           "/assets", "/assets/", "/../frontend/index.html"}) {
    EXPECT_FALSE(table.serve(path).has_value()) << path;
  }
}

TEST(EmbeddedAssets, DamagedEntriesAreReportedNotServed) {
  const EmbeddedAsset* index = embedded_asset_table().find("/index.html");
  ASSERT_NE(index, nullptr);
  // The altered streams are owned by these vectors. The entries below hold only spans into them,
  // so the vectors must outlive the cases and stay unresized once a span is taken.
  const std::vector<unsigned char> stream(index->compressed.begin(), index->compressed.end());
  std::vector<unsigned char> trailing = stream;
  // The stream before this byte is complete, so decoding alone can succeed; only a check for
  // leftover input notices the extra byte.
  trailing.push_back(0x00);
  std::vector<unsigned char> garbage(stream.size(), 0xff);
  const std::span<const unsigned char> whole(stream);
  const std::span<const unsigned char> truncated = whole.first(whole.size() / 2);

  struct Case {
    const char* name;
    EmbeddedAsset entry;
    const char* error_part;
  };
  // The first two cases keep the stream intact and move the recorded size by one either way, so
  // both too little and too much output must be noticed. The other three keep the true size and
  // alter the stream.
  const Case cases[] = {
      {"recorded size too large", {"/a", whole, index->size + 1}, "bytes instead of the recorded"},
      {"recorded size too small", {"/a", whole, index->size - 1}, "more than the recorded"},
      {"truncated stream", {"/a", truncated, index->size}, "truncated stream"},
      {"bytes after the stream", {"/a", std::span<const unsigned char>(trailing), index->size}, "trailing bytes"},
      {"not a Brotli stream", {"/a", std::span<const unsigned char>(garbage), index->size}, "invalid stream"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset entries[] = {c.entry};
    const AssetTable table(entries);
    const auto served = table.serve("/a");
    // The key is known, so the outer layer has a value; the damage shows in the inner one.
    ASSERT_TRUE(served.has_value()) << c.name;
    ASSERT_FALSE(served->has_value()) << c.name;
    EXPECT_NE(served->error().find("embedded asset /a is damaged"), std::string::npos) << c.name;
    EXPECT_NE(served->error().find(c.error_part), std::string::npos) << c.name << ": " << served->error();
  }
  // The control case: the same stream with its true size is served, so the errors above come from
  // the alterations and not from the hand-built table.
  const EmbeddedAsset intact[] = {{"/a", whole, index->size}};
  const auto served = AssetTable(intact).serve("/a");
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->bytes.size(), index->size);
}

// The extension is taken from the last path segment only, so the dot in "/assets.js/file" does not
// count. A name that is nothing but a dot and letters, as "/.js", has no extension and gets the
// fallback type.
TEST(EmbeddedAssets, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BZyZkkqS.js", "text/javascript"},
      {"/assets/index-eXdGsjzx.css", "text/css"},
      {"/guide.md", "text/markdown"},
      {"/icon.svg", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/no-extension", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
      {"/assets.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}
