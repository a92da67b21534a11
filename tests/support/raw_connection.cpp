/*
 * Sends bytes unchanged over a loopback socket and cuts the replies into answers. ReadAnswer has
 * Fill append received bytes to pending_ until a blank line ends the head, finds Content-Length
 * through Field, then takes that many body bytes. What lies beyond stays in pending_ for the next
 * call, so pipelined answers come out one by one, and SeesClose looks there before it reads the
 * socket.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace varnak::testing {

std::optional<std::string> RawAnswer::Field(std::string_view name) const {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    // The last field has no line break after it, as ReadAnswer cuts the head there; end is then
    // npos, which takes the rest and ends the loop.
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
        }
      }
      if (same) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    pos = end;
  }
  return std::nullopt;
}

RawConnection::RawConnection(uint16_t port, int timeoutSeconds) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<RawAnswer> RawConnection::ReadAnswer(bool headRequest) {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  RawAnswer answer;
  answer.head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the status code fills offsets 9 to 11, so a shorter head cannot hold one.
  if (answer.head.size() < 12) return std::nullopt;
  answer.status = std::atoi(answer.head.substr(9, 3).c_str());
  size_t length = 0;
  if (auto cl = answer.Field("Content-Length"); cl && !headRequest) length = std::strtoull(cl->c_str(), nullptr, 10);
  while (pending_.size() < length) {
    if (!Fill()) return std::nullopt;
  }
  answer.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return answer;
}

bool RawConnection::SeesClose() {
  if (!pending_.empty()) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  // A timeout also makes n negative but sets another errno, so an idle open connection does not
  // count as closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool RawConnection::Fill() {
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace varnak::testing
