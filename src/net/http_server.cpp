#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <ctime>
#include <sys/resource.h>
#include <exception>
#include <future>
#include <system_error>
#include <limits>
#include <optional>
#include <thread>

#include "core/json_reader.h"  // EqualFoldAscii, LowerAscii
#include "core/log.h"
#include "core/mutex.h"
#include "core/parallel.h"
#include "net/http_session.h"

namespace varnak {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Go-like error text: "listen tcp 127.0.0.1:5001: bind: address already in use".
std::string ListenError(std::string_view address, std::string_view op, const boost::system::error_code& ec) {
  std::string message = ec.message();
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] = LowerAscii(message[0]);
  return fmt::format("listen tcp {}: {}: {}", address, op, message);
}

}  // namespace

// Formatted once per second per thread: every answer carries it.
const std::string& HttpDate() {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  if (now == formattedAt) return formatted;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  formatted = buf;
  formattedAt = now;
  return formatted;
}

// ---------------------------------------------------------------------------
// The server

struct HttpServer::Impl {
  std::shared_ptr<httpserver::ServerShared> shared;
  // One event loop per io thread, as an event-driven server runs one worker
  // per core: a connection lives on one loop for good, so its reads, writes
  // and wake-ups never pass between threads. Accepted connections go to the
  // loops in turn; the acceptor lives on the first.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> works;
  size_t nextLoop = 0;  // acceptor's loop only
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retryTimer;
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> accepting{false};
  // Accept failures, logged at most once per kAcceptLogEvery (acceptor's loop only).
  static constexpr std::chrono::seconds kAcceptLogEvery{10};
  Clock::time_point lastAcceptLog{};
  uint64_t unloggedAcceptErrors = 0;
  Mutex mu;  // serialises Listen and Stop
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;

  void Accept() {
    if (!accepting.load()) return;
    if (std::string full = ConnectionsAtDescriptorBudget(); !full.empty()) {
      WaitToAccept(full);
      return;
    }
    net::io_context& loop = *iocs[nextLoop++ % iocs.size()];
    acceptor->async_accept(loop, [this](beast::error_code ec, httpserver::Socket socket) {
      if (!accepting.load()) return;
      if (ec) {
        if (ec == net::error::operation_aborted) return;
        // Out of descriptors (something besides the connections took them)
        // or a passing error. The client stays in the listen queue.
        WaitToAccept(ec.message());
        return;
      }
      httpserver::StartSession(std::move(socket), shared);
      Accept();
    });
  }

  // Why no connection may be accepted now, or empty when one may: the
  // connections of every server in this process already hold all the
  // descriptors but the reserve under the open-file limit.
  std::string ConnectionsAtDescriptorBudget() const {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    const uint64_t max = static_cast<uint64_t>(limit.rlim_cur);
    const uint64_t reserve = std::min<uint64_t>(shared->options.descriptorReserve, max / 2);
    const uint64_t open = httpserver::OpenConnections();
    if (open + reserve < max) return {};
    return fmt::format("açık dosya sınırına varıldı ({} bağlantı açık, sınır {}, {} tanımlayıcı sürecin kendi işine ayrılmış)",
                       open, max, reserve);
  }

  // No accept for a while: the clients that come meanwhile wait in the
  // listen queue and are accepted in order once descriptors free up; none is
  // accepted only to be dropped. Said once per kAcceptLogEvery, not per retry;
  // connections already open are served on.
  void WaitToAccept(const std::string& reason) {
    shared->Refused(HttpLimit::kDescriptors);
    const auto now = Clock::now();
    if (lastAcceptLog == Clock::time_point{} || now - lastAcceptLog >= kAcceptLogEvery) {
      Logf("UYARI: yeni bağlantı kabul edilemedi: {} ({} hata daha); 50 ms sonra yeniden denenecek", reason,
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
  }
};

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<httpserver::ServerShared>(std::move(handler), std::move(options));
}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Listen(std::string_view bindAddress, uint16_t port) {
  MutexLock lock(&impl_->mu);
  if (impl_->started || impl_->stopped) return Status::Error("http server: already started");
  const std::string host(bindAddress);
  const std::string addressText =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);

  unsigned loops = impl_->shared->options.ioThreads;
  if (loops == 0) loops = std::max<unsigned>(2, static_cast<unsigned>(UsableCores()));
  std::vector<std::unique_ptr<net::io_context>> iocs;
  for (unsigned i = 0; i < loops; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
  net::io_context* ioc = iocs.front().get();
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

  auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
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

  impl_->iocs = std::move(iocs);
  for (auto& loop : impl_->iocs) impl_->works.push_back(net::make_work_guard(*loop));
  impl_->acceptor = std::move(acceptor);
  impl_->retryTimer = std::make_unique<net::steady_timer>(impl_->acceptor->get_executor());
  impl_->accepting = true;
  impl_->started = true;
  net::dispatch(impl_->acceptor->get_executor(), [impl = impl_.get()] { impl->Accept(); });

  for (auto& loop : impl_->iocs) {
    impl_->threads.emplace_back([ioc = loop.get()] {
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

uint64_t HttpServerOpenConnections() { return httpserver::OpenConnections(); }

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
  MutexLock lock(&impl_->mu);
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
  impl_->works.clear();
  for (auto& loop : impl_->iocs) loop->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->retryTimer.reset();
  impl_->acceptor.reset();
  impl_->iocs.clear();  // destroys the sessions still waiting on them
}

}  // namespace varnak
