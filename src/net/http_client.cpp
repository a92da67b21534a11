/*
 * Sends plain-HTTP requests and waits for the whole answer, following redirects and, on request,
 * decoding gzip bodies. The public calls all end in Send, which sets one deadline and then, for
 * each hop, parses the URL and runs RoundTrip; that resolves the host, connects, and writes and
 * reads side by side on an io_context driven by the calling thread. RoundTrip reports bare
 * details, to which Send adds the operation and URL. An answer such as 404 is a result with its
 * code, not an error. No connection outlives its hop.
 */
#include "net/http_client.h"

#include "core/json_reader.h"  // EqualFoldAscii, LowerAscii
#include "core/log.h"
#include "net/gzip.h"
#include "net/http_metrics.h"
#include "net/http_parser.h"
#include "net/url_codec.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace varnak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// System messages start with a capital but are joined on after a prefix here: "Connection refused"
// becomes "connection refused".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerAscii(s[0]);
  return s;
}

// Bytes outside printable ASCII are refused, so an international name must come in its ASCII form.
// A colon passes this test; ParseHttpUrl refuses it separately in a host without brackets.
bool ValidHostChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
    case '/': case '?': case '#': case '@': case '[': case ']':
      return false;
    default:
      return true;
  }
}

// A method is a token: no blanks, separators or control bytes, so it cannot
// break the request line.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
      case '/': case '[': case ']': case '?': case '=': case '{': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// "Get", "Post", "Put": the operation word of an error text.
std::string OperationWord(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = LowerAscii(op[i]);
  return op;
}

// 2000 ms gives "2s", while 1500 ms is not a whole number of seconds and gives "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// With an ok status the endpoints are not empty, except when the look-up timed out: then both
// members keep their defaults, so the timeout flag must be checked first.
struct Resolved {
  Status status;
  std::vector<tcp::endpoint> endpoints;
};

// The name look-up runs on a thread of its own so that the caller can give up
// at its deadline even while the system resolver is still busy.
Resolved Resolve(const HttpUrl& url, std::optional<Clock::time_point> deadline, bool* timedOut) {
  Resolved out;
  boost::system::error_code ec;
  // An address literal needs neither resolver nor thread. An IPv6 host arrives here without its
  // brackets, as ParseHttpUrl removed them.
  auto address = net::ip::make_address(url.host, ec);
  if (!ec) {
    out.endpoints.emplace_back(address, url.port);
    return out;
  }
  // After a timeout the caller leaves while the thread still runs, so the thread shares ownership
  // of the promise and holds copies of host and port; references into url could dangle by then.
  auto promise = std::make_shared<std::promise<Resolved>>();
  auto future = promise->get_future();
  std::thread([promise, host = url.host, port = url.port] {
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      std::string reason = rc == EAI_NONAME ? "no such host" : LowerFirst(gai_strerror(rc));
      r.status = Status::Error(fmt::format("dial tcp: lookup {}: {}", host, reason));
    } else {
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
          net::ip::address_v4::bytes_type bytes;
          // Both sides hold the address in network byte order, so the bytes are copied without
          // swapping.
          std::memcpy(bytes.data(), &sa->sin_addr, 4);
          r.endpoints.emplace_back(net::ip::address_v4(bytes), port);
        } else if (ai->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
          net::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &sa->sin6_addr, 16);
          // The scope id names the interface, without which a link-local address cannot be
          // reached.
          r.endpoints.emplace_back(net::ip::address_v6(bytes, sa->sin6_scope_id), port);
        }
      }
      freeaddrinfo(list);
      if (r.endpoints.empty()) {
        r.status = Status::Error(fmt::format("dial tcp: lookup {}: no such host", host));
      }
    }
    promise->set_value(std::move(r));
  }).detach();
  if (deadline) {
    // Giving up does not stop the look-up: the detached thread ends when the resolver returns, and
    // its result is dropped. A future made from a promise does not block when destroyed, so
    // returning here is immediate.
    if (future.wait_until(*deadline) != std::future_status::ready) {
      *timedOut = true;
      return out;
    }
  }
  return future.get();
}

using ResponseParser = httpwire::MessageParser<false>;

// Holds one of three outcomes: timedOut set, an error in status, or an answer in code, headers and
// body. In the first case status stays ok, so Send looks at timedOut before it.
struct Exchange {
  Status status;  // detail text only; the caller adds the operation and URL
  bool timedOut = false;
  int code = 0;
  HttpHeaders headers;
  std::string body;
};

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One request on one fresh connection. The request is written while the
// answer is already being read, so a server that answers early (and closes,
// for example on an over-limit body) is still heard.
Exchange RoundTrip(const HttpUrl& url, std::string_view method, const HttpHeaders& headers,
                   std::string_view body, std::optional<Clock::time_point> deadline, uint64_t maxBody) {
  Exchange ex;
  bool resolveTimedOut = false;
  Resolved resolved = Resolve(url, deadline, &resolveTimedOut);
  if (resolveTimedOut) {
    ex.timedOut = true;
    return ex;
  }
  if (!resolved.status.ok()) {
    ex.status = resolved.status;
    return ex;
  }

  // The request head, written by hand so that no field length limit of a
  // library applies to what the caller forwards.
  std::string head;
  head.reserve(256);
  head += std::string(method) + " " + url.target + " HTTP/1.1\r\n";
  httpwire::AppendField(head, "Host", url.hostHeader);
  if (!headers.Has("User-Agent")) httpwire::AppendField(head, "User-Agent", "varnakchain");
  for (const auto& [name, value] : headers.Entries()) {
    // The head states host and body length itself. A second, differing length or a transfer coding
    // from the caller would leave the server unsure where the request ends, so those fields are
    // skipped, as are malformed names.
    if (!httpwire::ValidFieldName(name) || EqualFoldAscii(name, "Host") || EqualFoldAscii(name, "Content-Length") ||
        EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    httpwire::AppendField(head, name, value);
  }
  // An empty POST, PUT or PATCH still says "Content-Length: 0", so the server knows that no body
  // follows. An empty GET sends no length.
  const bool methodHasBody = method == "POST" || method == "PUT" || method == "PATCH";
  if (!body.empty() || methodHasBody) httpwire::AppendField(head, "Content-Length", std::to_string(body.size()));
  head += "\r\n";
  // These buffers only point at head and body; neither may change or go away until ioc.run() has
  // returned.
  std::array<net::const_buffer, 2> requestBuffers{net::buffer(head), net::buffer(body)};

  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // The deadline is an absolute time, so arming again after the connect does not extend it:
  // look-up, connect, write and read share one budget.
  auto arm = [&] {
    if (deadline) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
  };

  beast::flat_buffer buffer;
  std::unique_ptr<ResponseParser> parser;

  // The handlers run inside ioc.run() on this thread, so they can set these variables by reference
  // without a lock.
  bool readDone = false;
  beast::error_code readError;
  beast::error_code writeError;
  beast::error_code connectError;

  // The reading side ends here, whether well or badly. Closing matters when a server answers early
  // and stops taking a large body: the pending write would otherwise keep ioc.run() from
  // returning. readDone is set first so that the write cut off by this close is not recorded as an
  // error.
  auto finish = [&](beast::error_code ec) {
    readDone = true;
    readError = ec;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();  // ends a write still in progress
  };

  std::function<void()> startRead;
  startRead = [&] {
    // A parser handles one message, so each interim answer needs a new one. The buffer is kept,
    // because it may already hold the start of the next answer.
    parser = std::make_unique<ResponseParser>(MAX_HEADER_BYTES, maxBody);
    // An answer to HEAD may state a length but carries no body; without the skip the read would
    // wait for bytes that do not come.
    if (method == "HEAD") parser->skip(true);
    http::async_read_header(stream, buffer, *parser, [&](beast::error_code ec, size_t) {
      if (ec) {
        finish(ec);
        return;
      }
      // 101 counts as final, because no further HTTP answer has to follow it on this connection.
      if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
        startRead();  // an interim answer; the real one follows
        return;
      }
      if (parser->is_done()) {
        finish({});
        return;
      }
      auto length = parser->content_length();
      if (length && !parser->chunked()) {
        // Known length (within the cap, or the header read would have
        // failed): straight into the body string in large pieces.
        std::string& out = parser->body;
        out.resize(static_cast<size_t>(*length));
        // The header read may have taken in part of the body. With a length of 1000 and 300 bytes
        // already buffered, those 300 are copied and 700 are read from the socket.
        size_t have = std::min(out.size(), buffer.size());
        net::buffer_copy(net::buffer(out.data(), have), buffer.data());
        buffer.consume(have);
        if (have == out.size()) {
          finish({});
          return;
        }
        net::async_read(stream, net::buffer(out.data() + have, out.size() - have), httpwire::LargeTransfer{},
                        [&](beast::error_code rec, size_t) {
                          // A close before the stated length is turned into partial_message, so
                          // that it is reported as "unexpected EOF" like other cut-off answers.
                          finish(rec == net::error::eof ? beast::error_code(http::error::partial_message) : rec);
                        });
        return;
      }
      // A chunked body, or one that runs until the connection closes, has no length known
      // beforehand, so the parser finds its end.
      http::async_read(stream, buffer, *parser, [&](beast::error_code rec, size_t) { finish(rec); });
    });
  };

  arm();
  // The endpoints are tried in order until one accepts; connectError is set only when none did.
  stream.async_connect(resolved.endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
    if (ec) {
      connectError = ec;
      return;
    }
    arm();
    net::async_write(stream, requestBuffers, httpwire::LargeTransfer{}, [&](beast::error_code wec, size_t) {
      // A failed write does not stop the reading, since the server may have answered before it
      // closed. The error is kept and counts only if the read fails as well.
      if (wec && !readDone) writeError = wec;
    });
    startRead();
  });
  // Returns once no handler is left to run, so the results below are final and nothing still
  // refers to the locals.
  ioc.run();

  auto isTimeout = [](const beast::error_code& ec) { return ec == beast::error::timeout; };
  if (connectError) {
    if (isTimeout(connectError)) {
      ex.timedOut = true;
    } else {
      // The error is that of the last attempt, hence the last endpoint beside it.
      ex.status = Status::Error(fmt::format("dial tcp {}: connect: {}", EndpointText(resolved.endpoints.back()),
                                            LowerFirst(connectError.message())));
    }
    return ex;
  }
  if (readError) {
    // Read and write can be pending together when time runs out, and the timeout may be reported
    // to only one of them while the other sees a cancelled operation, so both are checked.
    if (isTimeout(readError) || isTimeout(writeError)) {
      ex.timedOut = true;
    } else if (readError == http::error::body_limit) {
      ex.status = Status::Error(fmt::format("response body longer than {} bytes", maxBody));
    } else if (writeError && writeError != net::error::operation_aborted) {
      ex.status = Status::Error("write: " + LowerFirst(writeError.message()));
    } else if (readError == http::error::end_of_stream || readError == http::error::partial_message) {
      ex.status = Status::Error(readError == http::error::end_of_stream ? "EOF" : "unexpected EOF");
    } else {
      ex.status = Status::Error("read: " + LowerFirst(readError.message()));
    }
    return ex;
  }
  // A complete answer counts even when the request was not fully written: writeError is ignored
  // here.
  ex.code = parser->status;
  ex.headers = std::move(parser->headers);
  ex.body = std::move(parser->body);
  return ex;
}

// The URL a Location header points to, seen from base.
std::optional<std::string> ResolveLocation(const HttpUrl& base, std::string_view location) {
  if (location.empty()) return std::nullopt;
  std::string_view lower = location.substr(0, 8);
  std::string prefix;
  for (char c : lower) prefix.push_back(LowerAscii(c));
  // An https target is passed on unchanged; ParseHttpUrl then refuses it, so the redirect ends in
  // an "unsupported protocol scheme" error.
  if (prefix.rfind("http://", 0) == 0 || prefix.rfind("https://", 0) == 0) return std::string(location);
  if (location.substr(0, 2) == "//") return "http:" + std::string(location);
  std::string authority = "http://" + base.hostHeader;
  if (location[0] == '/') return authority + std::string(location);
  // A relative location replaces what follows the last slash of the path: from "/a/b?x=1", "c"
  // leads to "/a/c".
  std::string path = base.target.substr(0, base.target.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return authority + path + std::string(location);
}

}  // namespace

// *out is written only on success, and the error texts leave out the URL because Send puts it in
// front.
Status ParseHttpUrl(std::string_view url, HttpUrl* out) {
  size_t schemeEnd = url.find("://");
  std::string scheme;
  if (schemeEnd != std::string_view::npos) {
    for (char c : url.substr(0, schemeEnd)) scheme.push_back(LowerAscii(c));
  }
  // A URL without "://" has an empty scheme and is refused here, so schemeEnd is a real position
  // in the line below.
  if (scheme != "http") return Status::Error(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // User information before the "@" is dropped; it is neither sent nor turned into an
  // Authorization field.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);

  HttpUrl parsed;
  std::string_view host;
  std::string_view portText;
  // "[::1]:5001" gives host "::1" and port text "5001". The host loses its brackets for the
  // address parser, while hostHeader keeps them.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Status::Error("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Status::Error(fmt::format("invalid port \"{}\" after host", after));
      portText = after.substr(1);
    }
    boost::system::error_code ec;
    auto address = net::ip::make_address_v6(std::string(host), ec);
    if (ec) return Status::Error(fmt::format("invalid IPv6 host \"{}\"", host));
    (void)address;
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    for (unsigned char c : host) {
      if (!ValidHostChar(c) || c == ':') {
        return Status::Error(fmt::format("invalid character {} in host name", Quote(std::string(1, static_cast<char>(c)))));
      }
    }
  }
  if (host.empty()) return Status::Error("no Host in request URL");
  if (!portText.empty()) {
    uint32_t port = 0;
    for (char c : portText) {
      // Testing before the multiplication bounds port at 65535 * 10 + 9 = 655359, so it cannot
      // wrap however many digits come. A value such as 65536 leaves the loop and is caught by the
      // test after it.
      if (c < '0' || c > '9' || port > 65535) return Status::Error(fmt::format("invalid port \":{}\" after host", portText));
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return Status::Error(fmt::format("invalid port \":{}\" after host", portText));
    parsed.port = static_cast<uint16_t>(port);
  }
  parsed.host = std::string(host);
  parsed.hostHeader = std::string(authority);
  if (parsed.hostHeader.back() == ':') parsed.hostHeader.pop_back();  // "host:" is the default port
  // Bytes a request line must not carry raw are sent as %XX.
  std::string target = PercentEncode(tail, PercentSet::kRequestTarget);
  // The request line needs a path: an empty tail becomes "/", and "?x=1" becomes "/?x=1".
  if (target.empty() || target[0] != '/') target = "/" + target;
  parsed.target = std::move(target);
  *out = std::move(parsed);
  return Status::Ok();
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}

// Only with acceptGzip does this set Accept-Encoding, replacing the caller's value, and decode the
// answer; otherwise a coded body is returned as it came.
HttpClientResponse HttpClient::Do(const HttpClientRequest& request) const {
  if (!request.acceptGzip) return Send(request.method, request.url, request.headers, request.body);
  HttpHeaders headers = request.headers;
  headers.Set("Accept-Encoding", "gzip");
  HttpClientResponse r = Send(request.method, request.url, headers, request.body);
  if (!r.ok() || r.body.empty() || !EqualFoldAscii(r.headers.Get("Content-Encoding"), "gzip")) return r;
  std::string decoded;
  // The same cap holds twice, for the bytes received and for the decoded text: with a cap of 1000,
  // a 100-byte body that decodes to 5000 fails here.
  if (Status st = GzipDecompress(r.body, options_.maxBodyBytes, &decoded); !st.ok()) {
    HttpClientResponse failed;
    const std::string method = request.method.empty() ? "GET" : request.method;
    failed.status = Status::Error(fmt::format("{} \"{}\": {}", OperationWord(method), request.url, st.message()));
    return failed;
  }
  r.body = std::move(decoded);
  // Both fields describe the coded body and would be false for the decoded one, for instance if a
  // caller passed them on.
  r.headers.Del("Content-Encoding");
  r.headers.Del("Content-Length");
  return r;
}

// Sends without gzip handling: a caller that sets Accept-Encoding itself gets the coded body.
HttpClientResponse HttpClient::Do(std::string_view method, std::string_view url, const HttpHeaders& headers,
                                  std::string_view body) const {
  return Send(method, url, headers, body);
}

HttpClientResponse HttpClient::Send(std::string_view requestMethod, std::string_view requestUrl,
                                    const HttpHeaders& requestHeaders, std::string_view requestBody) const {
  HttpClientResponse out;
  std::optional<Clock::time_point> deadline;
  // Set once, before the loop, so redirects share it: with a 5 s timeout, a first hop of 3 s
  // leaves 2 s for the rest. Zero or less means no time limit.
  if (options_.timeout.count() > 0) deadline = Clock::now() + options_.timeout;

  std::string method = requestMethod.empty() ? "GET" : std::string(requestMethod);
  std::string url(requestUrl);
  std::string_view body = requestBody;  // the caller's bytes, never copied
  HttpHeaders headers = requestHeaders;
  for (int redirects = 0;; ++redirects) {
    const std::string op = OperationWord(method);
    if (!ValidMethod(method)) {
      out.status = Status::Error(fmt::format("net/http: invalid method {}", Quote(method)));
      return out;
    }
    HttpUrl parsed;
    if (Status st = ParseHttpUrl(url, &parsed); !st.ok()) {
      out.status = Status::Error(fmt::format("{} \"{}\": {}", op, url, st.message()));
      return out;
    }
    Exchange ex = RoundTrip(parsed, method, headers, body, deadline, options_.maxBodyBytes);
    CountClientBytes(parsed.target, body.size(), ex.body.size());
    if (ex.timedOut) {
      out.status = Status::Error(
          fmt::format("{} \"{}\": timeout: no complete answer within {}", op, url, DurationText(options_.timeout)));
      return out;
    }
    if (!ex.status.ok()) {
      out.status = Status::Error(fmt::format("{} \"{}\": {}", op, url, ex.status.message()));
      return out;
    }
    const int code = ex.code;
    const bool isRedirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = ex.headers.Get("Location");
    // A redirect code without a location, or with redirects turned off, is handed to the caller as
    // an ordinary answer.
    if (!isRedirect || location.empty() || options_.maxRedirects <= 0) {
      out.code = code;
      out.headers = std::move(ex.headers);
      out.body = std::move(ex.body);
      return out;
    }
    // With maxRedirects 3, three redirects are followed and a fourth one fails, after four
    // requests in all.
    if (redirects >= options_.maxRedirects) {
      out.status = Status::Error(fmt::format("{} \"{}\": stopped after {} redirects", op, url, options_.maxRedirects));
      return out;
    }
    auto next = ResolveLocation(parsed, location);
    if (!next) {
      out.status = Status::Error(fmt::format("{} \"{}\": bad redirect location", op, url));
      return out;
    }
    url = *next;
    // 307 and 308 skip this block, so they repeat the method and body at the new URL.
    if (code == 301 || code == 302 || code == 303) {
      // The body is not sent again; anything but GET and HEAD becomes GET.
      if (method != "GET" && method != "HEAD") method = "GET";
      body = std::string_view();
      headers.Del("Content-Type");
    }
  }
}

HttpClientResponse HttpClient::Get(std::string_view url) const { return Send("GET", url, HttpHeaders(), ""); }

// An empty contentType sends no Content-Type field at all; Put does the same.
HttpClientResponse HttpClient::Post(std::string_view url, std::string_view body, std::string_view contentType) const {
  HttpHeaders headers;
  if (!contentType.empty()) headers.Set("Content-Type", contentType);
  return Send("POST", url, headers, body);
}

HttpClientResponse HttpClient::Put(std::string_view url, std::string_view body, std::string_view contentType) const {
  HttpHeaders headers;
  if (!contentType.empty()) headers.Set("Content-Type", contentType);
  return Send("PUT", url, headers, body);
}

}  // namespace varnak
