// The one layer through which the node reads and writes its files: the chain
// file, the wallet file and key files. A write is atomic: the content goes to
// a temporary file in the same directory, which is synced, renamed onto the
// target and followed by a sync of the directory, so a crash leaves the old or
// the new file under the target name, never a half-written one. Failures are
// returned as a Status whose message reads "<op> <path>: <reason>".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/status.h"

namespace varnak {

struct AtomicWriteOptions {
  // Permission bits of the written file.
  unsigned mode = 0600;
  // Leave an existing file at the target alone: the write then fails.
  bool noReplace = false;
  // The temporary file's path. Empty: a fresh unique name beside the target,
  // removed on failure. A named one is created or truncated, and stays where
  // it is on failure (the next write truncates it).
  std::string tempPath;
};

// Where an atomic write stopped.
enum class WriteStep {
  kNone,     // it did not fail
  kTemp,     // writing the temporary file: the target is untouched
  kReplace,  // renaming it onto the target or syncing the directory
};

// "<op> <path>: <reason>" for a failed system call's errno.
Status ErrnoStatus(std::string_view op, std::string_view path, int err);

// Writes all of bytes at offset of the open file fd (path names it in errors).
Status WriteAllAt(int fd, std::string_view bytes, uint64_t offset, std::string_view path);

Status WriteFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& options = {},
                       WriteStep* failedAt = nullptr);

struct ReadOptions {
  // Refuse a symbolic link at the path.
  bool noFollow = false;
  // Read at most this many bytes.
  size_t maxBytes = std::numeric_limits<size_t>::max();
  // Runs on the opened file before anything is read; its failure is returned
  // as it is and nothing is read.
  std::function<Status(int fd, const struct stat& st)> check;
};

// Reads the whole file (up to maxBytes) into *out. *errorNumber, when given,
// is set to the errno of a failed system call and to 0 otherwise (so ENOENT
// tells a missing file apart from an unusable one).
Status ReadFile(const std::string& path, std::string* out, const ReadOptions& options = {},
                int* errorNumber = nullptr);

// A whole file mapped read-only, for reading a large file once from start to
// end without holding a copy: the part already read can be released, so the
// memory the process holds for the file stays a window, not the file. The
// file must not shrink while it is mapped (only this node writes it).
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the regular file at path; *errorNumber as ReadFile gives it.
  Status Open(const std::string& path, int* errorNumber = nullptr);
  std::string_view Text() const { return {data_, size_}; }
  // Gives back the pages wholly before offset; reading them again still
  // works (they are read from the file again).
  void ReleaseBefore(size_t offset);
  // Gives back the pages wholly inside [begin, end). Safe to call from
  // several threads at once for ranges apart.
  void ReleaseRange(size_t begin, size_t end) const;

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t released_ = 0;
};

}  // namespace varnak
