#include "walletserver/webui.h"

#include <string>

// The page and its libraries, embedded at build time (the word list is the
// wallet's own set, in varnak::embedded).
namespace varnak::webui::embedded {
std::string_view File(std::string_view name, bool* found);
}  // namespace varnak::webui::embedded

namespace varnak::webui {
namespace {

// The page's libraries are stored under this prefix, apart from the word list
// and the page itself, so no asset name can reach those.
constexpr std::string_view kAssetPrefix = "assets/";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The content type of an asset by its extension; empty for a kind the page
// does not load (such an asset is not served).
std::string_view ContentTypeFor(std::string_view name) {
  if (EndsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (EndsWith(name, ".css")) return "text/css; charset=utf-8";
  if (EndsWith(name, ".woff2")) return "font/woff2";
  if (EndsWith(name, ".woff")) return "font/woff";
  return {};
}

}  // namespace

std::optional<std::string_view> IndexHTML() {
  bool found = false;
  std::string_view page = embedded::File("index.html", &found);
  if (!found) return std::nullopt;
  return page;
}

std::optional<WebAsset> FindAsset(std::string_view name) {
  const std::string_view type = ContentTypeFor(name);
  if (type.empty()) return std::nullopt;
  std::string key(kAssetPrefix);
  key.append(name);
  bool found = false;
  std::string_view bytes = embedded::File(key, &found);
  if (!found) return std::nullopt;
  return WebAsset{bytes, type};
}

}  // namespace varnak::webui
