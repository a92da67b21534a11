// The HTTP/1.1 message reader shared by the server and the client: Beast's
// incremental parser with our own storage. Fields go straight into HttpHeaders
// (Beast's own field container refuses, by throwing, a value over 64 KiB,
// while a header block may legitimately be up to 1 MiB), and the body into a
// string. Internal to src/net.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "net/http_headers.h"

namespace varnak::httpwire {

template <bool isRequest>
class MessageParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  // Limits: the header block, and the body. No body limit is "unlimited"
  // (an unset Beast limit would refuse every Content-Length).
  MessageParser(uint64_t headerLimit, uint64_t bodyLimit) {
    this->header_limit(static_cast<std::uint32_t>(std::min<uint64_t>(headerLimit, UINT32_MAX)));
    SetBodyLimit(bodyLimit);
  }

  // May be called after the header and before any body byte is parsed.
  void SetBodyLimit(uint64_t limit) { this->body_limit(limit == 0 ? std::numeric_limits<uint64_t>::max() : limit); }

  std::string method;
  std::string target;
  int version = 11;
  int status = 0;
  HttpHeaders headers;
  std::string body;

 private:
  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText, int v,
                       error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = v;
  }
  void on_response_impl(int code, string_view, int v, error_code&) override {
    status = code;
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The declared length has already passed the body limit.
    if (length) body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Completion condition for asio reads and writes of large bodies: up to 4 MiB
// per system call instead of asio's default 64 KiB, which on a 64 MiB chain
// costs a thousand wake-ups on each side.
struct LargeTransfer {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const { return ec ? 0 : 4u << 20; }
};

// A header field as it may go on the wire: a token name, and a value whose
// line breaks are turned into blanks so no field can be smuggled in.
inline bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

// The reason phrase of a status code for a status line or a link text.
inline std::string ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(reason);
}

}  // namespace varnak::httpwire
