#include "net/http_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <sys/sendfile.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <optional>

#include "core/json_reader.h"  // EqualFoldAscii
#include "core/log.h"
#include "net/http_parser.h"

namespace varnak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace httpserver {

namespace {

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

void AppendDecimal(std::string& out, uint64_t v) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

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

std::atomic<uint64_t> openConnections{0};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, std::shared_ptr<ServerShared> server)
      : stream_(std::move(socket)), server_(std::move(server)) {
    openConnections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() { openConnections.fetch_sub(1, std::memory_order_relaxed); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start() {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    requestStart_ = Clock::now();
    ReadHeader();
  }

 private:
  struct Outgoing {
    std::string head;
    std::string body;
    // A file body: its prefix went out with the head (in body).
    std::shared_ptr<const HttpFileBody> file;
    uint64_t sent = 0;  // bytes of the file range sent
    Clock::time_point deadline{};
  };

  const HttpServerOptions& options() const { return server_->options; }

  void ReadHeader() {
    route_ = nullptr;
    bodyIn_ = 0;
    // The real body limit depends on the path and is set once the header is read.
    parser_.emplace(options().maxHeaderBytes, 0);
    stream_.expires_at(requestStart_ + options().readHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      server_->Refused(HttpLimit::kHeaders);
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
    if (server_->metrics) route_ = &server_->metrics->For(request_.path);
    isHead_ = request_.method == "HEAD";
    keepAlive_ = p.keep_alive();

    if (p.is_done()) {
      Dispatch();
      return;
    }
    const uint64_t limit = options().bodyLimit ? options().bodyLimit(request_.path) : SMALL_BODY_LIMIT;
    if (auto length = p.content_length(); length && *length > limit) {
      // Refused from its declared length; nothing of it is read.
      server_->Refused(HttpLimit::kBody);
      request_.bodyTooLarge = true;
      keepAlive_ = false;
      Dispatch();
      return;
    }
    const auto declared = p.content_length();
    const uint64_t reserve = declared && !p.chunked() ? *declared : limit;
    if (!server_->ReserveBody(reserve)) {
      server_->Refused(HttpLimit::kBodyBudget);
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
      server_->Refused(HttpLimit::kBody);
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

  // The handler's answer; none when it threw (the connection then closes).
  // The body is freed before its budget share is returned.
  static std::optional<HttpResponse> RunHandler(ServerShared& server, HttpRequest& request,
                                                std::shared_ptr<BodyReservation>& reservation) {
    std::optional<HttpResponse> response;
    try {
      response = server.handler(request);
    } catch (const std::exception& e) {
      Logf("http: panic serving {}: {}", request.remoteAddress, e.what());
    } catch (...) {
      Logf("http: panic serving {}: unknown exception", request.remoteAddress);
    }
    std::string().swap(request.body);
    reservation.reset();
    return response;
  }

  // Runs the handler here when the server says the request may run inline,
  // else hands it to a handler thread of its lane; the answer comes back to
  // this connection's io thread.
  void Dispatch() {
    parser_.reset();
    bodyIn_ = request_.body.size();
    auto self = shared_from_this();
    auto server = server_;
    if (server->options.runsInline && server->options.runsInline(request_)) {
      std::optional<HttpResponse> response = RunHandler(*server, request_, reservation_);
      if (!response) {
        Close();
        return;
      }
      WriteResponse(std::move(*response));
      return;
    }
    TaskRunner& lane = server->LaneFor(request_);
    bool waits = false;
    bool posted = lane.Post([self, server, request = std::move(request_),
                             reservation = std::move(reservation_)]() mutable {
      std::optional<HttpResponse> response = RunHandler(*server, request, reservation);
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        if (!response) {
          self->Close();
          return;
        }
        self->WriteResponse(std::move(*response));
      });
    }, server->metrics ? &waits : nullptr);
    if (waits) server->Refused(HttpLimit::kLaneFull);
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
    std::shared_ptr<const HttpFileBody> fileBody;
    if (bodyAllowed) {
      fileBody = std::move(in.fileBody);
    } else {
      in.body.clear();
    }
    if (fileBody) in.body.clear();
    const uint64_t bodySize = fileBody ? fileBody->Size() : in.body.size();
    if (const HttpServerMetrics* m = server_->metrics.get()) {
      const HttpServerMetrics::Route& route = route_ != nullptr ? *route_ : m->For({});
      const double seconds = std::chrono::duration<double>(Clock::now() - headerEnd_).count();
      m->Answered(route, status, seconds, bodyIn_, isHead_ ? 0 : bodySize);
    }

    // One answer is written at a time: its record (and the head's buffer)
    // is the session's, reused from one answer to the next.
    Outgoing* out = &out_;
    out->file.reset();
    out->sent = 0;
    std::string& head = out->head;
    head.clear();
    head += "HTTP/1.1 ";
    AppendDecimal(head, static_cast<uint64_t>(status));
    head += ' ';
    head += httpwire::ReasonPhrase(status);
    head += "\r\n";
    for (const auto& [name, value] : in.headers.Entries()) {
      if (!httpwire::ValidFieldName(name)) continue;
      if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection") ||
          EqualFoldAscii(name, "Transfer-Encoding")) {
        continue;  // framing belongs to this layer
      }
      httpwire::AppendField(head, name, value);
    }
    if (bodyAllowed && !in.headers.Has("Content-Type") && bodySize > 0) {
      // A file body is sniffed by its prefix only: its handler names its type.
      httpwire::AppendField(head, "Content-Type", DetectContentType(fileBody ? fileBody->prefix : in.body));
    }
    if (!in.headers.Has("Date")) httpwire::AppendField(head, "Date", HttpDate());
    if (bodyAllowed) {
      head += "Content-Length: ";
      AppendDecimal(head, bodySize);
      head += "\r\n";
    }
    if (!keepAlive_) httpwire::AppendField(head, "Connection", "close");
    head += "\r\n";
    if (!isHead_) {
      if (fileBody) {
        out->body = fileBody->prefix;
        out->file = std::move(fileBody);
      } else {
        out->body = std::move(in.body);
      }
    }

    const auto writeDeadline = headerEnd_ + options().writeTimeout;
    if (Clock::now() >= writeDeadline) {
      // Too late to answer: the client sees the connection close.
      Close();
      return;
    }
    out->deadline = writeDeadline;
    std::array<net::const_buffer, 2> buffers{net::buffer(out->head), net::buffer(out->body)};
    stream_.expires_at(writeDeadline);
    net::async_write(stream_, buffers, httpwire::LargeTransfer{},
                     [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      if (self->out_.file) {
        self->StartFileRange();
        return;
      }
      self->AnswerWritten();
    });
  }

  // The file part of a file body goes from the file to the socket in the
  // kernel (no copy through this process, no buffer per connection), at most
  // kSendTurn bytes per turn so other connections of this io thread are served
  // between turns. A client that stops reading is waited for until the
  // answer's write deadline.
  void StartFileRange() {
    Outgoing* out = &out_;
    // One timer for the whole range: at the deadline a wait for the socket
    // is cancelled, and the connection closes.
    sendTimer_.expires_at(out->deadline);
    sendTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) {
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
      }
    });
    // sendfile must not block the io thread: a full socket buffer is waited
    // for with the reactor instead.
    beast::error_code ec;
    stream_.socket().native_non_blocking(true, ec);
    if (ec) {
      Close();
      return;
    }
    SendFileRange();
  }

  void SendFileRange() {
    Outgoing* out = &out_;
    constexpr uint64_t kSendTurn = 16u << 20;
    const HttpFileBody& body = *out->file;
    auto& socket = stream_.socket();
    uint64_t turn = 0;
    while (out->sent < body.length) {
      if (Clock::now() >= out->deadline) {
        Close();
        return;
      }
      if (turn >= kSendTurn) {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->SendFileRange(); });
        return;
      }
      off_t offset = static_cast<off_t>(body.offset + out->sent);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(body.length - out->sent, kSendTurn - turn));
      const ssize_t n = ::sendfile(socket.native_handle(), body.file->Fd(), &offset, want);
      if (n > 0) {
        out->sent += static_cast<uint64_t>(n);
        turn += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitWritable();
        return;
      }
      // The file ended before the range (cut short by someone else) or
      // cannot be read: the answer cannot be completed.
      Logf("http: answer body to {} cut short: {}", remote_,
           n == 0 ? std::string("file ended early") : std::string(std::strerror(errno)));
      Close();
      return;
    }
    // The range is sent: the deadline no longer concerns this connection's
    // next request.
    sendTimer_.cancel();
    net::async_write(stream_, net::buffer(body.suffix), [self = shared_from_this()](beast::error_code wec, size_t) {
      if (wec) {
        self->Close();
        return;
      }
      self->AnswerWritten();
    });
  }

  void WaitWritable() {
    stream_.socket().async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->Close();
        return;
      }
      self->SendFileRange();
    });
  }

  void AnswerWritten() {
    if (!keepAlive_) {
      LingerAndClose();
      return;
    }
    WaitForNextRequest();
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
    stream_.socket().shutdown(Socket::shutdown_send, ec);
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
    sendTimer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(Socket::shutdown_both, ec);
    stream_.close();
  }

  beast::basic_stream<tcp, net::io_context::executor_type> stream_;
  // Ends the wait for a socket that does not take a file body's bytes.
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, net::io_context::executor_type> sendTimer_{
      stream_.get_executor()};
  std::shared_ptr<ServerShared> server_;
  beast::flat_buffer buffer_;
  // In place, not on the heap: one per request.
  std::optional<RequestParser> parser_;
  std::shared_ptr<BodyReservation> reservation_;
  HttpRequest request_;
  Outgoing out_;
  std::string remote_;
  Clock::time_point requestStart_{};
  Clock::time_point headerEnd_{};
  Clock::time_point lingerDeadline_{};
  bool keepAlive_ = true;
  bool isHead_ = false;
  // The counters of the request being served (null before its path is known)
  // and its body's size.
  const HttpServerMetrics::Route* route_ = nullptr;
  uint64_t bodyIn_ = 0;
};

}  // namespace

uint64_t OpenConnections() { return openConnections.load(std::memory_order_relaxed); }

void StartSession(Socket&& socket, std::shared_ptr<ServerShared> server) {
  std::make_shared<Session>(std::move(socket), std::move(server))->Start();
}

}  // namespace httpserver

bool ParseRequestHead(std::string_view bytes, HttpRequest* out, uint64_t maxHeaderBytes) {
  httpserver::RequestParser p(maxHeaderBytes, 0);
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
  return httpserver::FillRequestHead(p, out);
}

}  // namespace varnak
