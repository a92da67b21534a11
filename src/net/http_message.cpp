/*
 * Picks body limits by path, loads file-backed bodies into memory and builds ready-made answers.
 * The builders only fill an HttpResponse and send nothing. RedirectResponse does the most work: it
 * resolves and cleans a path target first, then encodes it for the header and escapes it for the
 * link body.
 */
#include "net/http_message.h"

#include "net/http_parser.h"
#include "net/url_codec.h"

namespace varnak {

uint64_t limitBody(std::string_view path) {
  if (path == "/chain" || path == "/consensus" || path == "/submit") return LARGE_BODY_LIMIT;
  if (path == "/blocks") return BLOCK_PUSH_BODY_LIMIT;
  return SMALL_BODY_LIMIT;
}

std::string HttpRequest::QueryValue(std::string_view key) const { return QueryParameter(query, key); }

Status HttpFileBody::ReadAll(std::string* out) const {
  // Built in a local string and moved out at the end, so a failed read leaves *out as it was. With
  // length 0 no file is needed.
  std::string all = prefix;
  all.resize(prefix.size() + length);
  if (length > 0) {
    if (!file) return Status::Error("read body: no file");
    if (Status st = file->ReadExactlyAt(offset, all.data() + prefix.size(), length); !st) return st;
  }
  all += suffix;
  *out = std::move(all);
  return Status::Ok();
}

namespace {

// Quotes are escaped as well because the text lands inside a double-quoted href attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

HttpResponse HttpErrorResponse(std::string_view text, int status) {
  HttpResponse res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
  return res;
}

HttpResponse HttpJsonResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse NotFoundResponse() { return HttpErrorResponse("404 page not found", 404); }

HttpResponse RedirectResponse(const HttpRequest& request, std::string_view url, int status) {
  std::string location(url);
  bool hasScheme = location.find("://") != std::string::npos;
  if (!hasScheme) {
    // A path: make a relative one absolute against the request's directory
    // and clean it, keeping a trailing slash and the query.
    if (location.empty() || location[0] != '/') {
      std::string oldPath = request.path.empty() ? "/" : request.path;
      // Keeps the request path up to its last slash: from "/mine/start", "status?x=1" becomes
      // "/mine/status?x=1". Without a slash, npos + 1 wraps to 0 and the directory part is empty.
      location = oldPath.substr(0, oldPath.rfind('/') + 1) + location;
    }
    std::string query;
    if (size_t q = location.find('?'); q != std::string::npos) {
      // The query is set aside so that CleanPath does not treat dots or slashes in it as path
      // segments.
      query = location.substr(q);
      location.resize(q);
    }
    location = CleanPath(location) + query;
  }
  HttpResponse res;
  res.status = status;
  res.headers.Set("Location", PercentEncode(location, PercentSet::kHeaderValue));
  if (request.method == "GET" || request.method == "HEAD") {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    res.body = "<a href=\"" + HtmlEscape(location) + "\">" + httpwire::ReasonPhrase(status) + "</a>.\n\n";
  }
  return res;
}

}  // namespace varnak
