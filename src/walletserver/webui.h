// The browser page and the libraries it loads, stored inside the program so
// that the wallet works with no internet and loads no script from other hosts.
#pragma once

#include <optional>
#include <string_view>

namespace varnak::webui {

// The built-in page (templates/index.html), or nullopt when this binary has
// none embedded.
std::optional<std::string_view> IndexHTML();

// A library file the page loads from the wallet server's "/assets/" path.
struct WebAsset {
  std::string_view bytes;
  std::string_view contentType;  // for example "text/css; charset=utf-8"
};

// The asset stored under name (the path below "/assets/", for example
// "jquery.min.js" or "fonts/bootstrap-icons.woff2"); nullopt for any other
// name. Names are compared byte for byte.
std::optional<WebAsset> FindAsset(std::string_view name);

}  // namespace varnak::webui
