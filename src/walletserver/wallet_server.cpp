/*
 * Runs the wallet server's life cycle and request path. Start fills the route table and then opens
 * the listener; from there a request goes through Serve to the mux, through the guard or
 * openHandler wrapper, and last to a handler method. Only guard consults isTrustedRequest, which
 * uses OriginHost when no token is set; the page and its assets pass through openHandler without
 * that check. The remaining free functions shape what is forwarded to the node: the query test,
 * the target URL and the header filter. Serve finds no routes until Start has run.
 */
#include "walletserver/wallet_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/json_reader.h"  // EqualFoldAscii
#include "core/json_writer.h"
#include "core/log.h"
#include "walletserver/wallet_handlers.h"
#include "walletserver/webui.h"

namespace varnak {

namespace {

HttpClientOptions NodeClientOptions() {
  HttpClientOptions o;
  o.timeout = WALLET_NODE_TIMEOUT;
  // The node's own answer is what counts, redirects included.
  o.maxRedirects = 0;
  return o;
}

// Covers the characters allowed after the first one. A scheme must start with a letter, which
// OriginHost tests separately.
bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// A range "bytes=first-last", "bytes=first-" or "bytes=-suffix" over size
// bytes. Several ranges are not served as such: the whole file answers them.
enum class RangeResult { kWhole, kPart, kUnsatisfiable };

// Writes first and last, both inclusive, only when the result is kPart. A header it cannot parse
// gives kWhole rather than an error, including "bytes=-", "bytes=5-2" and a unit in other letter
// case.
RangeResult ParseSingleRange(std::string_view header, uint64_t size, uint64_t* first, uint64_t* last) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeResult::kWhole;
  std::string_view rangeSet = header.substr(kUnit.size());
  if (rangeSet.find(',') != std::string_view::npos) return RangeResult::kWhole;
  const size_t dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  auto number = [](std::string_view t, uint64_t* out) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. A longer number
    // counts as unparsable, and the whole page is sent.
    if (t.empty() || t.size() > 18) return false;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
  };
  std::string_view a = rangeSet.substr(0, dash);
  std::string_view b = rangeSet.substr(dash + 1);
  // Suffix form: the number counts bytes from the end. With size 1000, "-200" gives 800 to 999,
  // and "-5000" is cut to the size and gives 0 to 999.
  if (a.empty()) {
    uint64_t suffix = 0;
    if (!number(b, &suffix)) return RangeResult::kWhole;
    if (suffix == 0 || size == 0) return RangeResult::kUnsatisfiable;
    *first = size - std::min(suffix, size);
    *last = size - 1;
    return RangeResult::kPart;
  }
  uint64_t from = 0;
  if (!number(a, &from)) return RangeResult::kWhole;
  // An open end means the last byte. The zero case avoids wrapping size - 1 around; an empty page
  // is then refused below, because from >= 0 holds for every start.
  uint64_t to = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    // The order is tested before to is cut to the size. With size 1000, "2000-3000" therefore
    // passes here and ends as unsatisfiable, while "990-2000" becomes 990 to 999.
    if (!number(b, &to) || to < from) return RangeResult::kWhole;
    if (size > 0) to = std::min(to, size - 1);
  }
  if (from >= size) return RangeResult::kUnsatisfiable;
  *first = from;
  *last = to;
  return RangeResult::kPart;
}

// Reads dir/index.html when it is a regular file. The name is fixed: nothing
// from the request enters the path. O_NONBLOCK keeps a FIFO from stalling the
// open.
std::optional<std::string> ReadTemplatePage(const std::string& dir) {
  // Runs on each page request, so an edited index.html shows without a restart. An empty file
  // yields an empty string, not nullopt, and is served as an empty page.
  const std::string path = (std::filesystem::path(dir) / "index.html").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The check uses the open descriptor, not the path, so the file tested is the very one read even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    bool failed = false;
    // A read may return fewer bytes than asked or be interrupted by a signal, hence the loop. End
    // of file before st_size, when the file shrank, is no failure: the result is trimmed to what
    // arrived. Bytes appended after fstat are not read.
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    if (!failed) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// The page from the templates folder as a static file modified now: a single
// byte range is honoured, anything else gets the whole page.
HttpResponse ServeStaticPage(const HttpRequest& r, std::string page) {
  HttpResponse res;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Accept-Ranges", "bytes");
  res.headers.Set("Last-Modified", HttpDate());
  const std::string range = r.headers.Get("Range");
  uint64_t first = 0, last = 0;
  switch (range.empty() ? RangeResult::kWhole : ParseSingleRange(range, page.size(), &first, &last)) {
    case RangeResult::kWhole:
      res.body = std::move(page);
      break;
    case RangeResult::kPart:
      res.status = 206;
      res.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, page.size()));
      // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes, announced as "bytes
      // 800-999/1000".
      res.body = page.substr(first, last - first + 1);
      break;
    case RangeResult::kUnsatisfiable:
      // Replaces the whole answer, dropping the headers set above, so Content-Range has to be set
      // after it.
      res = HttpErrorResponse("invalid range: failed to overlap", 416);
      res.headers.Set("Content-Range", fmt::format("bytes */{}", page.size()));
      break;
  }
  return res;
}

}  // namespace

std::optional<std::string> OriginHost(std::string_view origin) {
  // scheme ":" "//" authority [path] — as a browser writes an Origin.
  const size_t colon = origin.find(':');
  // Also covers an empty origin, so reading origin[0] next is within bounds.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const char first = origin[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  for (char c : origin.substr(0, colon))
    if (!IsSchemeChar(c)) return std::nullopt;
  // The bytes are taken as unsigned so that those from 0x80 up do not turn negative and fall under
  // the 0x20 test.
  for (unsigned char c : origin)
    if (c < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  std::string_view rest = origin.substr(colon + 1);
  // Refuses "localhost:8080", where "localhost" reads as a scheme and "8080" follows without
  // slashes.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port, when written, is digits only.
  std::string_view hostPart = authority;
  // An IPv6 address holds colons of its own, so the port is looked for only after the closing
  // bracket: in "[::1]:8080" the host is "[::1]".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    hostPart = authority.substr(0, close + 1);
    if (!after.empty()) {
      for (char c : after.substr(1))
        if (c < '0' || c > '9') return std::nullopt;
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    for (char d : authority.substr(c + 1))
      if (d < '0' || d > '9') return std::nullopt;
    hostPart = authority.substr(0, c);
  }
  if (hostPart.empty()) return std::nullopt;
  return std::string(authority);
}

bool ForwardableQuery(std::string_view rawQuery) {
  // Unsigned bytes again: plain char may be signed, and UTF-8 bytes would then count as below
  // 0x21.
  for (unsigned char c : rawQuery)
    if (c < 0x21 || c == 0x7f || c == '#') return false;
  return true;
}

std::string ProxyTarget(std::string_view gateway, std::string_view decodedPath, std::string_view rawQuery) {
  constexpr std::string_view kPrefix = "/blockchain";
  std::string_view rest = decodedPath;
  // Removes one prefix only: "/blockchain/chain" becomes "/chain", and "/blockchain/blockchain/x"
  // becomes "/blockchain/x". A path without the prefix is kept whole.
  if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
  std::string target = std::string(gateway) + EscapePath(rest);
  if (!rawQuery.empty()) target += "?" + std::string(rawQuery);
  return target;
}

bool IsHopByHopHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding",
                                                "Upgrade", "Host", "Content-Length", "Proxy-Connection"};
  for (std::string_view n : kNames)
    if (EqualFoldAscii(name, n)) return true;
  // The prefix test extends the list to fields such as Proxy-Authorization and Proxy-Authenticate,
  // in any letter case.
  return name.size() >= 6 && EqualFoldAscii(name.substr(0, 6), "Proxy-");
}

WalletServer::WalletServer(uint16_t p, std::string g)
    : port(p), gateway(std::move(g)), mux(std::make_shared<ServeMux>()), client(NodeClientOptions()) {}

WalletServer::~WalletServer() { Stop(); }

std::unique_ptr<WalletServer> WalletServer::NewWalletServer(uint16_t port, std::string gateway) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WalletServer>(new WalletServer(port, std::move(gateway)));
}

// Empty values keep the defaults of the features they feed: without a token isTrustedRequest falls
// back to the Origin check, and without a templates folder Index serves the built-in page.
void WalletServer::SetLocalWallet(std::shared_ptr<const HDWallet> hd) { hdWallet = std::move(hd); }
void WalletServer::SetAuthToken(std::string token) { authToken = std::move(token); }
void WalletServer::SetBindAddress(std::string address) { bindAddress = std::move(address); }
void WalletServer::SetTemplatesDir(std::string dir) { templatesDir = std::move(dir); }

uint16_t WalletServer::ListeningPort() const { return server ? server->Port() : 0; }

// The returned handler holds a plain this pointer, so the server object must outlive every call
// through the mux.
HttpHandler WalletServer::guard(HttpHandler next) const {
  return [this, next = std::move(next)](const HttpRequest& r) {
    // Answered before the trust check because a browser's preflight does not carry the token
    // header. The wrapped handler never sees OPTIONS.
    if (r.method == "OPTIONS") return EmptyAnswer(200);
    if (!isTrustedRequest(r)) {
      return StatusAnswer("forbidden", 403);
    }
    return next(r);
  };
}

HttpHandler WalletServer::openHandler(HttpHandler next) const {
  return [next = std::move(next)](const HttpRequest& r) {
    if (r.method == "OPTIONS") return EmptyAnswer(200);
    return next(r);
  };
}

bool WalletServer::isTrustedRequest(const HttpRequest& r) const {
  if (!authToken.empty()) {
    const std::string given = r.headers.Get("X-Varnak-Token");
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first. Its running time does
    // not depend on where the bytes differ.
    return given.size() == authToken.size() && CRYPTO_memcmp(given.data(), authToken.data(), given.size()) == 0;
  }
  const std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  const std::optional<std::string> host = OriginHost(origin);
  return host && *host == r.host;
}

void WalletServer::setupRoutes() {
  auto bind = [this](HttpResponse (WalletServer::*h)(const HttpRequest&) const) -> HttpHandler {
    return [this, h](const HttpRequest& r) { return (this->*h)(r); };
  };
  mux->Handle("/", openHandler(bind(&WalletServer::Index)));
  mux->Handle("/wallet", guard(bind(&WalletServer::Wallet)));
  mux->Handle("/wallet/amount", guard(bind(&WalletServer::WalletAmount)));
  mux->Handle("/transaction", guard(bind(&WalletServer::CreateTransaction)));
  mux->Handle("/wallet/hd/import", guard(bind(&WalletServer::ImportHDWallet)));
  mux->Handle("/wallet/hd/derive", guard(bind(&WalletServer::DeriveAddresses)));
  mux->Handle("/transaction/hd", guard(bind(&WalletServer::CreateHDTransaction)));
  mux->Handle("/blockchain/", guard(bind(&WalletServer::BlockchainProxy)));
  mux->Handle("/wallet/info", guard(bind(&WalletServer::LocalWalletInfo)));
  mux->Handle("/wallet/send", guard(bind(&WalletServer::LocalWalletSend)));
  // The page's libraries: public files, served like the page itself.
  mux->Handle("/assets/", openHandler(bind(&WalletServer::Assets)));
}

HttpResponse WalletServer::Serve(const HttpRequest& request) const { return mux->Serve(request); }

Status WalletServer::Start() {
  // Stop keeps the server object, so Start also fails here after a Stop.
  if (server) return Status::Error("wallet server already started");
  setupRoutes();
  HttpServerOptions options;
  options.metricsName = "wallet";
  options.metricsRoutes = {"/", "/wallet", "/wallet/amount", "/transaction", "/wallet/hd/import", "/wallet/hd/derive",
                           "/transaction/hd", "/wallet/info", "/wallet/send"};
  server = std::make_unique<HttpServer>([this](const HttpRequest& r) { return Serve(r); }, options);
  Status st = server->Listen(bindAddress, port);
  // Dropping the server after a failed Listen makes ListeningPort return 0 again.
  if (!st.ok()) server.reset();
  return st;
}

// Start returns once the listener is open, so the endless sleep is what keeps the calling thread,
// and with it the process, from moving on.
void WalletServer::Run() {
  Status st = Start();
  if (!st.ok()) LogFatal(st.message());
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

void WalletServer::Stop() {
  if (server) server->Stop();
}

HttpResponse WalletServer::Index(const HttpRequest& r) const {
  if (r.method != "GET") {
    LogLine("ERROR: Geçersiz HTTP Metodu");
    return EmptyAnswer(200);
  }
  if (!templatesDir.empty()) {
    // The folder is tried first; a missing, irregular or unreadable index.html falls through to
    // the built-in page, which is sent whole whatever Range asks.
    if (std::optional<std::string> page = ReadTemplatePage(templatesDir)) return ServeStaticPage(r, std::move(*page));
    LogLine("UYARI: --templates dizininde index.html yok, gömülü arayüz kullanılıyor");
  }
  std::optional<std::string_view> page = webui::IndexHTML();
  if (!page) {
    LogLine("ERROR: Gömülü arayüz okunamadı - open templates/index.html: file does not exist");
    return HttpErrorResponse("Internal Server Error", 500);
  }
  HttpResponse res;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.body = std::string(*page);
  return res;
}

HttpResponse WalletServer::Assets(const HttpRequest& r) const {
  if (r.method != "GET" && r.method != "HEAD") {
    HttpResponse res = HttpErrorResponse("Method Not Allowed", 405);
    res.headers.Set("Allow", "GET, HEAD");
    return res;
  }
  constexpr std::string_view kPrefix = "/assets/";
  // Relies on the "/assets/" route: substr throws std::out_of_range for a path shorter than the
  // prefix.
  std::optional<webui::WebAsset> asset = webui::FindAsset(std::string_view(r.path).substr(kPrefix.size()));
  if (!asset) return NotFoundResponse();
  HttpResponse res;
  res.headers.Set("Content-Type", asset->contentType);
  // 31536000 seconds is 365 days, during which a browser may reuse its copy without asking.
  // Changed library contents therefore need a new file name to reach browsers that hold the old
  // one.
  res.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
  res.body = std::string(asset->bytes);
  return res;
}

}  // namespace varnak
