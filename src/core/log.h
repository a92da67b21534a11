// The process logger: every line goes to standard error with the prefix
// "YYYY/MM/DD HH:MM:SS " in local time, written whole even when many threads log.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnak {

// Writes one line (the prefix is added here, a trailing newline if missing).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line and ends the process with status 1; no line from another
// thread follows it.
[[noreturn]] void LogFatal(std::string_view message);

// Writes the line and ends the process with status at once; no line from
// another thread follows it.
[[noreturn]] void LogLastLineAndExit(std::string_view message, int status);

// Double-quoted text with backslash escapes: \" \\ \n \t \r, other
// non-printable bytes as \x.. and non-printable code points as \u.... (%q).
std::string Quote(std::string_view s);

// A list as its elements between square brackets separated by blanks (%v).
std::string ListText(const std::vector<std::string>& items);

// Test hook: while a capture is installed, lines (without prefix) are also
// handed to it. Returns the previous capture.
using LogCapture = std::function<void(const std::string&)>;
LogCapture SetLogCapture(LogCapture capture);

// Collects the lines logged during its lifetime (tests).
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view needle) const;
  size_t Count(std::string_view needle) const;

 private:
  struct State;
  State* state_;
  LogCapture previous_;
};

}  // namespace varnak
