// The asset table built into the program: every entry is one Brotli stream of its source file,
// the page document is served with its type, and the script hash is the script's SHA-256.
#include "app/backend/assets/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>

#include "app/backend/lib/app_context.h"
#include "platform/tests/support/file_text.h"

using namespace korvane;

namespace {

// The packer's record of which file each entry came from.
std::map<std::string, std::string> manifest() {
  std::ifstream in(std::string(KORVANE_BUILD_DIR) + "/app/backend/page_assets.manifest");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::string sha256Base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(b64), len);
}

}  // namespace

TEST(Assets, EveryEntryDecodesToItsSourceFile) {
  std::map<std::string, std::string> sources = manifest();
  ASSERT_EQ(sources.size(), assets::table().size());
  if (sources.empty()) GTEST_SKIP() << "the page was not built (app/dist is empty)";
  for (const assets::EmbeddedAsset& a : assets::table()) {
    SCOPED_TRACE(std::string(a.path));
    ASSERT_EQ(sources.count(std::string(a.path)), 1u);
    Outcome<std::string> bytes = assets::decodeBrotli(a.brotli);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes.value(), fileText(sources[std::string(a.path)]));
  }
}

TEST(Assets, ThePageDocumentAndTheScriptAreServed) {
  if (assets::table().empty()) GTEST_SKIP() << "the page was not built (app/dist is empty)";
  for (const char* path : {"/index.html", "/", "/index.html?view=card", "/index.html#x"}) {
    assets::ServedAsset doc = assets::serve(path);
    EXPECT_EQ(doc.status, 200) << path;
    EXPECT_EQ(doc.mimeType, "text/html; charset=utf-8");
    EXPECT_EQ(doc.bytes, fileText(manifest()["/index.html"]));
  }
  EXPECT_EQ(assets::serve("/nope.js").status, 404);
  EXPECT_EQ(assets::serve("/INDEX.HTML").status, 404);

  std::string script(assets::scriptPath());
  ASSERT_FALSE(script.empty());
  EXPECT_NE(assets::serve("/index.html").bytes.find(script), std::string::npos);
  assets::ServedAsset js = assets::serve(script);
  EXPECT_EQ(js.mimeType, "text/javascript; charset=utf-8");
  std::string hash(assets::scriptHash());
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash, "'sha256-" + sha256Base64(js.bytes) + "'");
}

TEST(Assets, DamagedStreamsAndTypes) {
  EXPECT_FALSE(assets::decodeBrotli("not brotli at all").ok());
  std::string page = std::string(assets::table().empty() ? "" : assets::table()[0].brotli);
  if (!page.empty()) {
    EXPECT_EQ(assets::decodeBrotli(page.substr(0, page.size() / 2)).error(),
              "truncated Brotli stream");
    EXPECT_EQ(assets::decodeBrotli(page + "x").error(), "bytes after the Brotli stream");
  }
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a.css", "text/css; charset=utf-8"},
               {"/autoeq-index.json", "application/json"},
               {"/logo.svg", "image/svg+xml"},
               {"/help/img/tune-1280.jpg", "image/jpeg"},
               {"/x.JPG", "image/jpeg"},
               {"/autoeq-LICENSE.txt", "text/plain; charset=utf-8"},
               {"/a.b/noext", "application/octet-stream"}};
  for (const Case& c : cases) EXPECT_EQ(assets::mimeTypeFor(c.path), c.type) << c.path;
}

TEST(AppContext, TheBuiltInConfiguration) {
  AppContext c = build_context();
  EXPECT_EQ(c.productName, "Korvane");
  EXPECT_EQ(c.version, "0.3.2");
  EXPECT_EQ(c.identifier, "app.korvane.desktop");
  EXPECT_EQ(c.mainWindow.label, "main");
  EXPECT_EQ(c.mainWindow.url, "index.html");
  EXPECT_EQ(c.mainWindow.title, "Korvane");
  EXPECT_EQ(c.mainWindow.width, 1280);
  EXPECT_EQ(c.mainWindow.height, 820);
  EXPECT_EQ(c.minWidth, 1024);
  EXPECT_EQ(c.minHeight, 680);
  EXPECT_FALSE(c.mainWindow.decorations);
  EXPECT_TRUE(c.mainWindow.resizable && c.mainWindow.visible && c.mainWindow.focused);
  EXPECT_EQ(c.background[0] * 255, 0x0d);
  EXPECT_EQ(c.background[1] * 255, 0x0f);
  EXPECT_EQ(c.background[2] * 255, 0x12);
  EXPECT_EQ(c.background[3], 1.0);
  EXPECT_EQ(c.bridgeWindows, (std::vector<std::string>{"main", "card"}));
  EXPECT_EQ(c.iconPng.substr(1, 3), "PNG");
  EXPECT_THROW(contextFrom("{}", "icon"), std::runtime_error);
  EXPECT_THROW(contextFrom(std::string(assets::appConfigJson()), ""), std::runtime_error);
}
