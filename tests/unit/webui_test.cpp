// The built-in page and the libraries stored beside it: every library the
// page loads is served under its name with the right content type and matches
// the page's integrity value, nothing is loaded from another host, and the
// stored bytes are exactly the files the build took them from.
#include "walletserver/webui.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace varnak::embedded {
std::string_view File(std::string_view name, bool* found);
}  // namespace varnak::embedded

namespace varnak::webui {
namespace {

std::string Page() {
  auto page = IndexHTML();
  return page ? std::string(*page) : std::string();
}

std::string Sha384Base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha384(), nullptr) != 1) return {};
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of attribute name inside one tag's text, or nullopt.
std::optional<std::string> Attribute(const std::string& tag, const std::string& name) {
  const std::regex re("\\s" + name + "\\s*=\\s*\"([^\"]*)\"", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(tag, m, re)) return std::nullopt;
  return m[1].str();
}

// Every <script> and <link> opening tag of the page.
std::vector<std::string> LoadingTags(const std::string& page) {
  std::vector<std::string> tags;
  const std::regex re("<(script|link)\\b[^>]*>", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it) {
    tags.push_back(it->str());
  }
  return tags;
}

TEST(WebUIPage, IsEmbeddedAndCarriesTitle) {
  const std::string page = Page();
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.find("<title>VarnakChain</title>"), std::string::npos);
  EXPECT_NE(page.find("charset=\"utf-8\""), std::string::npos);
}

TEST(WebUIPage, EveryLibraryIsServedAndMatchesItsIntegrity) {
  const std::string page = Page();
  std::vector<std::string> loaded;
  for (const std::string& tag : LoadingTags(page)) {
    auto url = Attribute(tag, tag.rfind("<link", 0) == 0 ? "href" : "src");
    if (!url || url->rfind("/assets/", 0) != 0) continue;
    const std::string name = url->substr(std::string("/assets/").size());
    loaded.push_back(name);
    SCOPED_TRACE(name);
    auto asset = FindAsset(name);
    ASSERT_TRUE(asset.has_value());
    auto integrity = Attribute(tag, "integrity");
    ASSERT_TRUE(integrity.has_value());
    EXPECT_EQ(*integrity, "sha384-" + Sha384Base64(asset->bytes));
    EXPECT_EQ(Attribute(tag, "crossorigin"), std::optional<std::string>("anonymous"));
  }
  std::sort(loaded.begin(), loaded.end());
  const std::vector<std::string> expected = {"bootstrap-icons.css", "bootstrap.bundle.min.js",
                                             "bootstrap.min.css", "h3-js.umd.js", "jquery.min.js"};
  EXPECT_EQ(loaded, expected);
}

TEST(WebUIPage, LoadsNothingFromOtherHosts) {
  const std::string page = Page();
  // Absolute URLs may only name this machine.
  const std::regex absolute("(https?:)?//([^/\"'\\s)]*)", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), absolute); it != std::sregex_iterator(); ++it) {
    std::string host = (*it)[2].str();
    host = host.substr(0, host.find(':'));
    // A "//" inside a script comment or string has no scheme and no host.
    if ((*it)[1].length() == 0 && host.empty()) continue;
    EXPECT_TRUE(host == "127.0.0.1" || host == "localhost") << it->str();
  }
  // Every src and href is a path on the page's own server, a fragment or data.
  const std::regex ref("\\s(src|href)\\s*=\\s*\"([^\"]*)\"", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string v = (*it)[2].str();
    const bool local = (v.size() > 1 && v[0] == '/' && v[1] != '/') || v.rfind("#", 0) == 0 ||
                       v.rfind("data:", 0) == 0;
    EXPECT_TRUE(local) << v;
  }
}

TEST(WebUIAssets, FontsNamedByTheIconStyleSheetAreServed) {
  auto css = FindAsset("bootstrap-icons.css");
  ASSERT_TRUE(css.has_value());
  const std::string text(css->bytes);
  const std::regex url("url\\(\"?\\./([^\"?)]+)");
  int fonts = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), url); it != std::sregex_iterator(); ++it) {
    ++fonts;
    EXPECT_TRUE(FindAsset((*it)[1].str()).has_value()) << (*it)[1].str();
  }
  EXPECT_EQ(fonts, 2);
}

TEST(WebUIAssets, ContentTypesFollowTheKind) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"jquery.min.js", "text/javascript; charset=utf-8"},
      {"bootstrap.bundle.min.js", "text/javascript; charset=utf-8"},
      {"bootstrap.min.css", "text/css; charset=utf-8"},
      {"bootstrap-icons.css", "text/css; charset=utf-8"},
      {"fonts/bootstrap-icons.woff2", "font/woff2"},
      {"fonts/bootstrap-icons.woff", "font/woff"},
  };
  for (const auto& c : cases) {
    auto asset = FindAsset(c.name);
    ASSERT_TRUE(asset.has_value()) << c.name;
    EXPECT_EQ(asset->contentType, c.type) << c.name;
    EXPECT_FALSE(asset->bytes.empty()) << c.name;
  }
}

TEST(WebUIAssets, OtherNamesAreNotServed) {
  const char* names[] = {
      "",
      "index.html",                    // the page has its own route
      "english.txt",                   // stored, but not an asset
      "assets/jquery.min.js",          // the prefix is not part of the name
      "../index.html",
      "./jquery.min.js",
      "JQUERY.MIN.JS",                 // names compare byte for byte
      "jquery.min.js?v=1",
      "fonts/bootstrap-icons.woff2/",
      "bootstrap-icons.woff2",
  };
  for (const char* name : names) EXPECT_FALSE(FindAsset(name).has_value()) << '"' << name << '"';
}

// The build tool must store binary files byte for byte: compare with the
// files it read.
TEST(WebUIAssets, StoredBytesEqualTheSourceFiles) {
  const std::filesystem::path src(VARNAK_SOURCE_DIR);
  const std::filesystem::path vendor = src / "web/vendor/node_modules";
  const struct {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"jquery.min.js", vendor / "jquery/dist/jquery.min.js"},
      {"bootstrap.min.css", vendor / "bootstrap/dist/css/bootstrap.min.css"},
      {"bootstrap.bundle.min.js", vendor / "bootstrap/dist/js/bootstrap.bundle.min.js"},
      {"bootstrap-icons.css", vendor / "bootstrap-icons/font/bootstrap-icons.css"},
      {"fonts/bootstrap-icons.woff2", vendor / "bootstrap-icons/font/fonts/bootstrap-icons.woff2"},
      {"fonts/bootstrap-icons.woff", vendor / "bootstrap-icons/font/fonts/bootstrap-icons.woff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asset = FindAsset(c.name);
    ASSERT_TRUE(asset.has_value());
    const std::string disk = ReadFile(c.path);
    ASSERT_FALSE(disk.empty());
    EXPECT_TRUE(asset->bytes == disk);
  }
  EXPECT_EQ(Page(), ReadFile(src / "web/index.html"));
  bool found = false;
  EXPECT_EQ(embedded::File("english.txt", &found), ReadFile(src / "src/wallet/english.txt"));
  EXPECT_TRUE(found);
  embedded::File("no-such-file", &found);
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace varnak::webui
