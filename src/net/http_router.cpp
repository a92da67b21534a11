/*
 * Picks a handler by request path, either through one exact lookup or through exact patterns first
 * and prefixes second, with redirects decided before any handler is looked up. Handle fills the
 * tables and Serve reads them without a lock, so the two must not overlap.
 */
#include "net/http_router.h"

#include <algorithm>

#include "net/url_codec.h"

namespace varnak {

void Router::Handle(std::string path, HttpHandler handler) { routes_[std::move(path)] = std::move(handler); }

HttpResponse Router::Serve(const HttpRequest& request) const {
  auto it = routes_.find(request.path);
  if (it == routes_.end()) return NotFoundResponse();
  return it->second(request);
}

void ServeMux::Handle(std::string pattern, HttpHandler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    for (auto& entry : subtrees_) {
      // A repeated pattern replaces its handler in place; a second entry would sort behind the
      // first and never be reached.
      if (entry.first == pattern) {
        entry.second = std::move(handler);
        return;
      }
    }
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    // match returns the first prefix that fits, so this order lets "/a/b/" win over "/a/" for
    // "/a/b/c".
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_[std::move(pattern)] = std::move(handler);
  }
}

const HttpHandler* ServeMux::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.substr(0, pattern.size()) == pattern) return &handler;
  }
  return nullptr;
}

bool ServeMux::shouldRedirectToSlash(std::string_view path) const {
  if (path.empty()) return false;
  // An exact pattern for the slashless path wins over the redirect.
  if (exact_.count(path) != 0) return false;
  std::string withSlash = std::string(path) + "/";
  bool pathIsSubtree = false;
  bool slashIsSubtree = false;
  for (const auto& entry : subtrees_) {
    if (entry.first == path) pathIsSubtree = true;
    if (entry.first == withSlash) slashIsSubtree = true;
  }
  return !pathIsSubtree && slashIsSubtree;
}

HttpResponse ServeMux::Serve(const HttpRequest& request) const {
  // A tunnel request names no path to clean.
  const bool clean = request.method != "CONNECT";
  std::string path = clean ? CleanPath(request.path) : request.path;
  std::string query = request.query.empty() ? "" : "?" + request.query;
  // Tested on the cleaned path first, so "//blockchain" reaches "/blockchain/" in one redirect,
  // not two.
  if (shouldRedirectToSlash(path)) {
    return RedirectResponse(request, EscapePath(path + "/") + query, 301);
  }
  if (clean && path != request.path) {
    return RedirectResponse(request, EscapePath(path) + query, 301);
  }
  // Here request.path equals path: cleaning changed nothing, or CONNECT skipped it.
  const HttpHandler* handler = match(request.path);
  if (handler == nullptr) return NotFoundResponse();
  return (*handler)(request);
}

}  // namespace varnak
