// Errors are values: an operation that can fail returns a Status (or fills one),
// and nothing in the core throws. A Status must be looked at: dropping one is
// a compile warning (an error in CI), and a deliberate drop is written as
// such, with IgnoreError() and a comment saying who reported it.
#pragma once

#include <string>
#include <utility>

namespace varnak {

// What kind of failure a Status carries, for callers that act on it (a
// missing file starts a new chain; a damaged one is kept aside).
enum class StatusCode {
  kOk,
  kInvalid,     // an input breaks a rule (a stranger's text, a bad argument)
  kNotFound,    // a file or entry that is not there
  kIOError,     // the operating system refused a read, write, sync or rename
  kCorruption,  // stored data that cannot be what this program wrote
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  // An input that breaks a rule.
  static Status Error(std::string message) { return Status(StatusCode::kInvalid, std::move(message)); }
  static Status NotFound(std::string message) { return Status(StatusCode::kNotFound, std::move(message)); }
  static Status IOError(std::string message) { return Status(StatusCode::kIOError, std::move(message)); }
  static Status Corruption(std::string message) { return Status(StatusCode::kCorruption, std::move(message)); }

  bool ok() const { return code_ == StatusCode::kOk; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  bool IsNotFound() const { return code_ == StatusCode::kNotFound; }
  const std::string& message() const { return message_; }
  // A deliberate drop: the failure was reported where it happened (logged),
  // or does not matter to this caller.
  void IgnoreError() const {}

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace varnak
