#include "core/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/mutex.h"

namespace varnak {
namespace {

// One lock for the whole process: a line is written whole, and the capture
// is read and replaced under it. Never destroyed, so a thread may still log
// while the process ends.
Mutex& LogMutex() {
  static Mutex* m = new Mutex;
  return *m;
}

LogCapture& Capture() REQUIRES(LogMutex()) {
  static LogCapture c;
  return c;
}

}  // namespace

namespace {

// The message as one whole line: the prefix, the text with any line break
// inside it escaped (a stranger's text that slipped in unquoted can never start
// a line), one newline. *prefixLength receives the prefix's length.
std::string PrefixedLine(std::string_view message, size_t* prefixLength) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  *prefixLength = line.size();
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

// REQUIRES: LogMutex() is held. One write per line, so lines from different
// threads never interleave.
void WriteLineLocked(const std::string& line, size_t prefixLength) REQUIRES(LogMutex()) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (Capture()) Capture()(line.substr(prefixLength, line.size() - prefixLength - 1));
}

}  // namespace

void LogLine(std::string_view message) {
  size_t prefixLength = 0;
  const std::string line = PrefixedLine(message, &prefixLength);
  MutexLock lock(&LogMutex());
  WriteLineLocked(line, prefixLength);
}

void LogLastLineAndExit(std::string_view message, int status) {
  size_t prefixLength = 0;
  const std::string line = PrefixedLine(message, &prefixLength);
  // The lock is taken and never released: a thread that logs after this line
  // blocks until the process is gone, so this line stays the last one.
  LogMutex().Lock();
  WriteLineLocked(line, prefixLength);
  std::_Exit(status);
}

void LogFatal(std::string_view message) { LogLastLineAndExit(message, 1); }

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy valid printable sequences; escape invalid bytes.
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) ok = false;
    if (!ok) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    // Control and invisible format characters are escaped, as %q does for
    // code points that do not print.
    const bool invisible = (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
                           (cp >= 0xFFF9 && cp <= 0xFFFB);
    if (invisible) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

LogCapture SetLogCapture(LogCapture capture) {
  MutexLock lock(&LogMutex());
  LogCapture prev = std::move(Capture());
  Capture() = std::move(capture);
  return prev;
}

struct ScopedLogCapture::State {
  Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

ScopedLogCapture::ScopedLogCapture() : state_(new State) {
  State* st = state_;
  previous_ = SetLogCapture([st](const std::string& line) {
    MutexLock lock(&st->mu);
    st->lines.push_back(line);
  });
}

ScopedLogCapture::~ScopedLogCapture() {
  SetLogCapture(std::move(previous_));
  delete state_;
}

std::vector<std::string> ScopedLogCapture::Lines() const {
  MutexLock lock(&state_->mu);
  return state_->lines;
}

bool ScopedLogCapture::Contains(std::string_view needle) const { return Count(needle) > 0; }

size_t ScopedLogCapture::Count(std::string_view needle) const {
  MutexLock lock(&state_->mu);
  size_t n = 0;
  for (const auto& l : state_->lines)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace varnak
