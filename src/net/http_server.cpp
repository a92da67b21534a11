#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <malloc.h>
#include <sys/resource.h>
#include <exception>
#include <system_error>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "net/http_parser.h"

namespace varnak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

uint64_t limitBody(std::string_view path) {
  if (path == "/chain" || path == "/consensus" || path == "/submit") return LARGE_BODY_LIMIT;
  return SMALL_BODY_LIMIT;
}

// ---------------------------------------------------------------------------
// Header fields

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (EqualFoldAscii(entry.first, name)) return true;
  }
  return false;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return EqualFoldAscii(entry.first, name); });
}

// ---------------------------------------------------------------------------
// URL pieces

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, bool plusIsBlank, std::string* out) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      result.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      result.push_back(' ');
    } else {
      result.push_back(c);
    }
  }
  *out = std::move(result);
  return true;
}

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

// Bytes outside printable ASCII become %XX (a Location header must be ASCII).
std::string HexEscapeNonAscii(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ReasonPhrase(int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(reason);
}

}  // namespace

bool UnescapePath(std::string_view in, std::string* out) { return Unescape(in, false, out); }

bool UnescapeQueryComponent(std::string_view in, std::string* out) { return Unescape(in, true, out); }

std::string QueryEscape(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryParameter(std::string_view rawQuery, std::string_view key) {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!UnescapeQueryComponent(pair.substr(0, eq), &k)) continue;
    if (!UnescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &v)) continue;
    if (k == key) return v;
  }
  return "";
}

std::string HttpRequest::QueryValue(std::string_view key) const { return QueryParameter(query, key); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

// ---------------------------------------------------------------------------
// Ready-made answers

HttpResponse HttpErrorResponse(std::string_view text, int status) {
  HttpResponse res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
  return res;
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
      location = oldPath.substr(0, oldPath.rfind('/') + 1) + location;
    }
    std::string query;
    if (size_t q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.resize(q);
    }
    location = CleanPath(location) + query;
  }
  HttpResponse res;
  res.status = status;
  res.headers.Set("Location", HexEscapeNonAscii(location));
  if (request.method == "GET" || request.method == "HEAD") {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    res.body = "<a href=\"" + HtmlEscape(location) + "\">" + ReasonPhrase(status) + "</a>.\n\n";
  }
  return res;
}

namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed[0] == '\t' || trimmed[0] == '\n' || trimmed[0] == '\x0c' ||
                              trimmed[0] == '\r' || trimmed[0] == ' ')) {
    trimmed.remove_prefix(1);
  }
  static const char* kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                    "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                    "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (const char* tag : kHtmlTags) {
    std::string_view t(tag);
    if (HasPrefixFold(trimmed, t) && trimmed.size() > t.size() &&
        (trimmed[t.size()] == ' ' || trimmed[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view prefix;
    const char* type;
  };
  static const Signature kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
  };
  for (const auto& sig : kSignatures) {
    if (data.substr(0, sig.prefix.size()) == sig.prefix) return sig.type;
  }
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// ---------------------------------------------------------------------------
// Routers

void Router::Handle(std::string path, HttpHandler handler) { routes_[std::move(path)] = std::move(handler); }

HttpResponse Router::Serve(const HttpRequest& request) const {
  auto it = routes_.find(request.path);
  if (it == routes_.end()) return NotFoundResponse();
  return it->second(request);
}

void ServeMux::Handle(std::string pattern, HttpHandler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    for (auto& entry : subtrees_) {
      if (entry.first == pattern) {
        entry.second = std::move(handler);
        return;
      }
    }
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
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
  if (shouldRedirectToSlash(path)) {
    return RedirectResponse(request, EscapePath(path + "/") + query, 301);
  }
  if (clean && path != request.path) {
    return RedirectResponse(request, EscapePath(path) + query, 301);
  }
  const HttpHandler* handler = match(request.path);
  if (handler == nullptr) return NotFoundResponse();
  return (*handler)(request);
}

// ---------------------------------------------------------------------------
// Handler threads

namespace {

// Runs each task on a thread of its own: an idle worker takes it, or a new
// worker is started (up to maxThreads; beyond that tasks wait in order).
// Workers idle for a while end, so a burst leaves no threads behind.
class TaskRunner {
 public:
  explicit TaskRunner(unsigned maxThreads) : state_(std::make_shared<State>()) {
    state_->maxThreads = std::max(1u, maxThreads);
  }

  // False when the runner is stopping; the task is then dropped.
  bool Post(std::function<void()> task) {
    std::unique_lock lock(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    if (state_->idle >= state_->queue.size()) {
      state_->cv.notify_one();
    } else if (state_->threads < state_->maxThreads) {
      ++state_->threads;
      try {
        std::thread(&TaskRunner::Work, state_).detach();
      } catch (const std::system_error&) {
        // Out of threads: a running worker takes the task when it is free;
        // with none running, the task cannot run at all.
        if (--state_->threads == 0) {
          state_->queue.pop_back();
          state_->doneCv.notify_all();
          return false;
        }
      }
    } else {
      state_->cv.notify_one();
    }
    return true;
  }

  // Refuses new tasks and waits until every queued and running task is done.
  void Stop() {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
    state_->doneCv.wait(lock, [&] { return state_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable doneCv;
    std::deque<std::function<void()>> queue;
    unsigned maxThreads = 1;
    unsigned threads = 0;
    size_t idle = 0;
    bool stopping = false;
  };

  // The worker owns a reference to the state, so it never outlives it.
  static void Work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mu);
    for (;;) {
      if (state->queue.empty() && !state->stopping) {
        ++state->idle;
        state->cv.wait_for(lock, std::chrono::seconds(30),
                           [&] { return !state->queue.empty() || state->stopping; });
        --state->idle;
      }
      if (state->queue.empty()) break;  // idle too long, or stopping with nothing left
      std::function<void()> task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    if (--state->threads == 0) state->doneCv.notify_all();
  }

  std::shared_ptr<State> state_;
};

// What every connection of one server shares; kept alive by the connections.
struct ServerShared {
  HttpHandler handler;
  HttpServerOptions options;
  std::vector<std::unique_ptr<TaskRunner>> lanes;
  std::atomic<uint64_t> bodyBytesInFlight{0};

  ServerShared(HttpHandler h, HttpServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    lanes.push_back(std::make_unique<TaskRunner>(options.maxHandlerThreads));
    for (unsigned n : options.laneThreads) lanes.push_back(std::make_unique<TaskRunner>(n));
  }

  TaskRunner& LaneFor(const HttpRequest& request) {
    size_t lane = options.laneOf ? options.laneOf(request) : 0;
    if (lane >= lanes.size()) lane = 0;
    return *lanes[lane];
  }

  void StopLanes() {
    for (auto& lane : lanes) lane->Stop();
  }

  bool ReserveBody(uint64_t bytes) {
    const uint64_t budget = options.maxBodyBytesInFlight;
    uint64_t held = bodyBytesInFlight.load();
    do {
      if (budget != 0 && (bytes > budget || held > budget - bytes)) return false;
    } while (!bodyBytesInFlight.compare_exchange_weak(held, held + bytes));
    return true;
  }

  void ReleaseBody(uint64_t bytes) {
    const uint64_t left = bodyBytesInFlight.fetch_sub(bytes) - bytes;
    // Large bodies come from the allocator's big free lists or fresh
    // mappings; handing the freed pages back at the end of a burst (or after
    // a very large body) keeps the resident size from staying at its peak.
    if (bytes >= SMALL_BODY_LIMIT && (left == 0 || bytes >= 8 * SMALL_BODY_LIMIT)) malloc_trim(0);
  }
};

// A request's share of the body budget, returned when the last holder (the
// session while reading, then the handler task) lets go of it.
class BodyReservation {
 public:
  BodyReservation(std::shared_ptr<ServerShared> server, uint64_t bytes) : server_(std::move(server)), bytes_(bytes) {}
  ~BodyReservation() { server_->ReleaseBody(bytes_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

 private:
  std::shared_ptr<ServerShared> server_;
  uint64_t bytes_;
};

// "ip:port"; an IPv4 client seen through a dual-stack listener is shown by its
// IPv4 address.
std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}


// Splits a request target into raw path and query. False for a target that is
// neither origin-form ("/p?q"), absolute-form ("http://h/p?q") nor "*".
bool SplitTarget(std::string_view target, std::string* rawPath, std::string* query) {
  if (target == "*") {
    *rawPath = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return false;
    rest.remove_prefix(scheme + 3);
    size_t start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  size_t q = rest.find('?');
  *rawPath = std::string(rest.substr(0, q));
  *query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  return true;
}

using RequestParser = httpwire::MessageParser<true>;

// The request record's head fields from a parser whose header is complete.
// False for a target that does not split or decode.
bool FillRequestHead(RequestParser& p, HttpRequest* r) {
  r->method = std::move(p.method);
  r->target = std::move(p.target);
  if (!SplitTarget(r->target, &r->rawPath, &r->query) || !UnescapePath(r->rawPath, &r->path)) return false;
  r->headers = std::move(p.headers);
  r->host = r->headers.Get("Host");
  return true;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<ServerShared> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void Start() {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    requestStart_ = Clock::now();
    ReadHeader();
  }

 private:
  const HttpServerOptions& options() const { return server_->options; }

  void ReadHeader() {
    // The real body limit depends on the path and is set once the header is read.
    parser_ = std::make_unique<RequestParser>(options().maxHeaderBytes, 0);
    stream_.expires_at(requestStart_ + options().readHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      WriteLayerError(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        WriteLayerError(400, "400 Bad Request");
      } else {
        Close();
      }
      return;
    }
    headerEnd_ = Clock::now();
    RequestParser& p = *parser_;
    request_ = HttpRequest();
    if (!FillRequestHead(p, &request_)) {
      WriteLayerError(400, "400 Bad Request");
      return;
    }
    request_.remoteAddress = remote_;
    request_.received = headerEnd_;
    isHead_ = request_.method == "HEAD";
    keepAlive_ = p.keep_alive();

    if (p.is_done()) {
      Dispatch();
      return;
    }
    const uint64_t limit = options().bodyLimit ? options().bodyLimit(request_.path) : SMALL_BODY_LIMIT;
    if (auto length = p.content_length(); length && *length > limit) {
      // Refused from its declared length; nothing of it is read.
      request_.bodyTooLarge = true;
      keepAlive_ = false;
      Dispatch();
      return;
    }
    const auto declared = p.content_length();
    const uint64_t reserve = declared && !p.chunked() ? *declared : limit;
    if (!server_->ReserveBody(reserve)) {
      WriteLayerError(503, "503 Service Unavailable");
      return;
    }
    reservation_ = std::make_shared<BodyReservation>(server_, reserve);
    p.SetBodyLimit(limit);
    stream_.expires_at(requestStart_ + options().readTimeout);
    if (p.version >= 11 && EqualFoldAscii(request_.headers.Get("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code wec, size_t) {
        if (wec) {
          self->Close();
          return;
        }
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_at(requestStart_ + options().readTimeout);
    auto length = parser_->content_length();
    if (length && !parser_->chunked()) {
      ReadFixedBody(static_cast<size_t>(*length));
      return;
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  // A body of known length (already checked against the limit) is read
  // straight into its string in large pieces; bytes that arrived with the
  // header are taken from the buffer first, and anything after the body (a
  // pipelined request) stays there.
  void ReadFixedBody(size_t length) {
    std::string& body = parser_->body;
    body.resize(length);
    size_t have = std::min(length, buffer_.size());
    net::buffer_copy(net::buffer(body.data(), have), buffer_.data());
    buffer_.consume(have);
    if (have == length) {
      OnBody({});
      return;
    }
    net::async_read(stream_, net::buffer(body.data() + have, length - have), httpwire::LargeTransfer{},
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      request_.bodyTooLarge = true;
      keepAlive_ = false;
    } else if (ec) {
      reservation_.reset();
      Close();  // too slow, gone, or a malformed body: no handler runs
      return;
    }
    request_.body = std::move(parser_->body);
    Dispatch();
  }

  // Hands the request to a handler thread; the answer comes back to this
  // connection's strand.
  void Dispatch() {
    parser_.reset();
    auto self = shared_from_this();
    auto server = server_;
    TaskRunner& lane = server->LaneFor(request_);
    bool posted = lane.Post([self, server, request = std::move(request_),
                             reservation = std::move(reservation_)]() mutable {
      std::optional<HttpResponse> response;
      try {
        response = server->handler(request);
      } catch (const std::exception& e) {
        Logf("http: panic serving {}: {}", request.remoteAddress, e.what());
      } catch (...) {
        Logf("http: panic serving {}: unknown exception", request.remoteAddress);
      }
      // The body is done with: free it before its budget share is returned.
      std::string().swap(request.body);
      reservation.reset();
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        if (!response) {
          self->Close();
          return;
        }
        self->WriteResponse(std::move(*response));
      });
    });
    if (!posted) Close();
  }

  void WriteLayerError(int status, std::string_view text) {
    HttpResponse res;
    res.status = status;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = std::string(text);
    keepAlive_ = false;
    isHead_ = false;
    headerEnd_ = Clock::now();
    parser_.reset();
    WriteResponse(std::move(res));
  }

  void WriteResponse(HttpResponse in) {
    int status = in.status;
    if (status < 100 || status > 999) {
      Logf("http: invalid answer status {}", status);
      status = 500;
    }
    const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    if (!bodyAllowed) in.body.clear();

    auto out = std::make_shared<Outgoing>();
    std::string& head = out->head;
    head.reserve(256);
    head += "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : in.headers.Entries()) {
      if (!httpwire::ValidFieldName(name)) continue;
      if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection") ||
          EqualFoldAscii(name, "Transfer-Encoding")) {
        continue;  // framing belongs to this layer
      }
      httpwire::AppendField(head, name, value);
    }
    if (bodyAllowed && !in.headers.Has("Content-Type") && !in.body.empty()) {
      httpwire::AppendField(head, "Content-Type", DetectContentType(in.body));
    }
    if (!in.headers.Has("Date")) httpwire::AppendField(head, "Date", HttpDate());
    if (bodyAllowed) httpwire::AppendField(head, "Content-Length", std::to_string(in.body.size()));
    if (!keepAlive_) httpwire::AppendField(head, "Connection", "close");
    head += "\r\n";
    if (!isHead_) out->body = std::move(in.body);

    const auto writeDeadline = headerEnd_ + options().writeTimeout;
    if (Clock::now() >= writeDeadline) {
      // Too late to answer: the client sees the connection close.
      Close();
      return;
    }
    std::array<net::const_buffer, 2> buffers{net::buffer(out->head), net::buffer(out->body)};
    stream_.expires_at(writeDeadline);
    net::async_write(stream_, buffers, httpwire::LargeTransfer{},
                     [self = shared_from_this(), out](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      if (!self->keepAlive_) {
        self->LingerAndClose();
        return;
      }
      self->WaitForNextRequest();
    });
  }

  // Between kept-alive requests: wait up to the idle limit for the first byte
  // of the next one, whose header limit then counts from that byte.
  void WaitForNextRequest() {
    if (buffer_.size() > 0) {
      requestStart_ = Clock::now();
      ReadHeader();
      return;
    }
    stream_.expires_after(options().idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->requestStart_ = Clock::now();
      self->ReadHeader();
    });
  }

  // After a final answer: stop sending, then read and drop what the client is
  // still sending (the rest of an over-limit body) for a short while, so the
  // answer is not destroyed by a reset before the client has read it.
  void LingerAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    lingerDeadline_ = Clock::now() + std::chrono::seconds(1);
    Drain();
  }

  void Drain() {
    stream_.expires_at(lingerDeadline_);
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  struct Outgoing {
    std::string head;
    std::string body;
  };

  beast::tcp_stream stream_;
  std::shared_ptr<ServerShared> server_;
  beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  std::shared_ptr<BodyReservation> reservation_;
  HttpRequest request_;
  std::string remote_;
  Clock::time_point requestStart_{};
  Clock::time_point headerEnd_{};
  Clock::time_point lingerDeadline_{};
  bool keepAlive_ = true;
  bool isHead_ = false;
};

// Go-like error text: "listen tcp 127.0.0.1:5001: bind: address already in use".
std::string ListenError(std::string_view address, std::string_view op, const boost::system::error_code& ec) {
  std::string message = ec.message();
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] = LowerAscii(message[0]);
  return fmt::format("listen tcp {}: {}: {}", address, op, message);
}

}  // namespace

std::string HttpDate() {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---------------------------------------------------------------------------
// The server

struct HttpServer::Impl {
  std::shared_ptr<ServerShared> shared;
  std::unique_ptr<net::io_context> ioc;
  std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retryTimer;
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> accepting{false};
  // Accept failures, logged at most once per kAcceptLogEvery (acceptor strand only).
  static constexpr std::chrono::seconds kAcceptLogEvery{10};
  Clock::time_point lastAcceptLog{};
  uint64_t unloggedAcceptErrors = 0;
  std::mutex mu;  // serialises Listen and Stop
  bool started = false;
  bool stopped = false;

  void Accept() {
    acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (!accepting.load()) return;
      if (ec) {
        if (ec == net::error::operation_aborted) return;
        // Out of descriptors or a passing error: say so (not once per retry)
        // and try again shortly; connections already open are served on.
        const auto now = Clock::now();
        if (lastAcceptLog == Clock::time_point{} || now - lastAcceptLog >= kAcceptLogEvery) {
          Logf("UYARI: yeni bağlantı kabul edilemedi: {} ({} hata daha); 50 ms sonra yeniden denenecek", ec.message(),
               unloggedAcceptErrors);
          lastAcceptLog = now;
          unloggedAcceptErrors = 0;
        } else {
          ++unloggedAcceptErrors;
        }
        retryTimer->expires_after(std::chrono::milliseconds(50));
        retryTimer->async_wait([this](beast::error_code tec) {
          if (!tec && accepting.load()) Accept();
        });
        return;
      }
      std::make_shared<Session>(std::move(socket), shared)->Start();
      Accept();
    });
  }
};

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<ServerShared>(std::move(handler), std::move(options));
}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Listen(std::string_view bindAddress, uint16_t port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopped) return Status::Error("http server: already started");
  const std::string host(bindAddress);
  const std::string addressText =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);

  auto ioc = std::make_unique<net::io_context>();
  tcp::endpoint endpoint;
  boost::system::error_code ec;
  // Empty, 0.0.0.0 and :: all mean every interface, IPv4 and IPv6 alike.
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (wildcard) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    auto address = net::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(address, port);
    } else {
      tcp::resolver resolver(*ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) {
        std::string reason = ec ? ec.message() : "no such host";
        if (!reason.empty()) reason[0] = LowerAscii(reason[0]);
        return Status::Error(fmt::format("listen tcp: lookup {}: {}", host, reason));
      }
      endpoint = results.begin()->endpoint();
    }
  }

  auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(*ioc));
  acceptor->open(endpoint.protocol(), ec);
  if (ec && wildcard) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return Status::Error(ListenError(addressText, "socket", ec));
  if (endpoint.address().is_v6() && wildcard) {
    acceptor->set_option(net::ip::v6_only(false), ec);
    ec.clear();
  }
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  ec.clear();
  acceptor->bind(endpoint, ec);
  if (ec) return Status::Error(ListenError(addressText, "bind", ec));
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Status::Error(ListenError(addressText, "listen", ec));
  impl_->port = acceptor->local_endpoint(ec).port();

  impl_->ioc = std::move(ioc);
  impl_->acceptor = std::move(acceptor);
  impl_->retryTimer = std::make_unique<net::steady_timer>(impl_->acceptor->get_executor());
  impl_->work = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
      impl_->ioc->get_executor());
  impl_->accepting = true;
  impl_->started = true;
  net::dispatch(impl_->acceptor->get_executor(), [impl = impl_.get()] { impl->Accept(); });

  unsigned n = impl_->shared->options.ioThreads;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([ioc = impl_->ioc.get()] {
      // Nothing here is meant to throw; should something still (memory
      // exhaustion), that one connection is lost and serving goes on.
      for (int restarts = 0; restarts < 1000000; ++restarts) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          Logf("http: serving error: {}", e.what());
        } catch (...) {
          Logf("http: serving error");
        }
      }
    });
  }
  return Status::Ok();
}

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

uint16_t HttpServer::Port() const { return impl_->port.load(); }

void HttpServer::Stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (!impl_->started) {
    impl_->shared->StopLanes();
    return;
  }
  // 1. No new connections.
  impl_->accepting = false;
  std::promise<void> closed;
  net::post(impl_->acceptor->get_executor(), [impl = impl_.get(), &closed] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
    impl->retryTimer->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  // 2. Let running handlers finish and their answers be queued.
  impl_->shared->StopLanes();
  // 3. Drop every connection.
  impl_->work.reset();
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->retryTimer.reset();
  impl_->acceptor.reset();
  impl_->ioc.reset();  // destroys the sessions still waiting on it
}

bool ParseRequestHead(std::string_view bytes, HttpRequest* out, uint64_t maxHeaderBytes) {
  RequestParser p(maxHeaderBytes, 0);
  p.eager(false);
  beast::error_code ec;
  size_t used = 0;
  // Each pass consumes bytes or ends: the parser takes what it can per call.
  while (!ec && !p.is_header_done() && used < bytes.size()) {
    const size_t n = p.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (n == 0 && !ec) break;
    used += n;
  }
  if (ec || !p.is_header_done()) return false;
  *out = HttpRequest();
  return FillRequestHead(p, out);
}

}  // namespace varnak
