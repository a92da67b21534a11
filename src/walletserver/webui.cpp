#include "walletserver/webui.h"

namespace varnak::embedded {
std::string_view File(std::string_view name, bool* found);
}  // namespace varnak::embedded

namespace varnak::webui {

std::optional<std::string_view> IndexHTML() {
  bool found = false;
  std::string_view page = embedded::File("index.html", &found);
  if (!found) return std::nullopt;
  return page;
}

std::optional<WebAsset> FindAsset(std::string_view) { return std::nullopt; }

}  // namespace varnak::webui
