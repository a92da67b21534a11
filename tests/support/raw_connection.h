// A raw blocking TCP connection to 127.0.0.1 that reads whole HTTP/1.1
// answers, so tests can send exactly the bytes they mean (huge headers,
// pipelined requests, half-written requests, kept-alive connections the HTTP
// client cannot hold).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnak::testing {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and fields, up to the blank line
  std::string body;

  // The value of a field, by a name compared without letter case; nullopt
  // when absent.
  std::optional<std::string> Field(std::string_view name) const;
};

// One TCP connection. Every blocking read and write gives up after
// timeoutSeconds, so a server fault fails the test instead of hanging it. The
// descriptor is closed on exec: node processes a test starts do not inherit it.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port, int timeoutSeconds = 30);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // Sends every byte of data; false when the connection fails first.
  bool Send(std::string_view data);

  // Reads one answer framed by Content-Length (or none: no body; an answer to
  // HEAD has no body whatever its Content-Length). nullopt when the
  // connection ends or stalls first.
  std::optional<RawAnswer> ReadAnswer(bool headRequest = false);

  // True when the server has closed the connection (a read sees its end)
  // with no further bytes sent.
  bool SeesClose();

 private:
  bool Fill();

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A port on 127.0.0.1 that nothing listens on (bound for a moment, then freed).
uint16_t UnusedPort();

}  // namespace varnak::testing
