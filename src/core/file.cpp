#include "core/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace varnak {
Status ErrnoStatus(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  if (err == ENOENT) return Status::NotFound(std::move(text));
  return Status::IOError(std::move(text));
}

Status WriteAllAt(int fd, std::string_view bytes, uint64_t offset, std::string_view path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoStatus("write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

namespace {

// Creates the temporary file: the named one created or truncated, or a fresh
// unique one beside the target. -1 with errno set on failure.
int OpenTemp(const std::filesystem::path& target, const AtomicWriteOptions& options, std::string* tmp) {
  if (!options.tempPath.empty()) {
    *tmp = options.tempPath;
    return ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(options.mode));
  }
  *tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  return ::mkstemp(tmp->data());  // created with mode 0600
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& options,
                       WriteStep* failedAt) {
  const std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  const bool uniqueTemp = options.tempPath.empty();
  WriteStep step = WriteStep::kTemp;
  auto fail = [&](Status s) {
    if (failedAt) *failedAt = step;
    return s;
  };

  std::string tmp;
  const int fd = OpenTemp(target, options, &tmp);
  if (fd < 0) return fail(uniqueTemp ? ErrnoStatus("open temporary file in", dir, errno) : ErrnoStatus("open", tmp, errno));
  // A failed step's status; the unique temporary file goes with it.
  auto failOn = [&](std::string_view op, const std::string& what, int err) {
    if (uniqueTemp) ::unlink(tmp.c_str());
    return fail(ErrnoStatus(op, what, err));
  };
  auto failAndClose = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    return failOn(op, tmp, err);
  };
  if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) return failAndClose("chmod");
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failAndClose("write");
    if (n == 0) {
      errno = EIO;
      return failAndClose("write");
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failAndClose("sync");
  if (::close(fd) != 0) return failOn("close", tmp, errno);

  step = WriteStep::kReplace;
  if (options.noReplace) {
    // Refuses to replace a file that appeared meanwhile; where the file system
    // lacks the flag, a hard link gives the same guarantee.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return failOn("rename " + tmp, path, errno);
      if (::link(tmp.c_str(), path.c_str()) != 0) return failOn("link " + tmp, path, errno);
      ::unlink(tmp.c_str());
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failOn("rename " + tmp, path, errno);
  }

  // The rename is durable only once the directory is synced.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(ErrnoStatus("open", dir, errno));
  const int synced = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (synced != 0) return fail(ErrnoStatus("sync", dir, err));
  if (failedAt) *failedAt = WriteStep::kNone;
  return Status::Ok();
}

namespace {

// Opens path to read and reads its status; *errorNumber as ReadFile gives it.
Status OpenForReading(const std::string& path, bool noFollow, int* fd, struct stat* st, int* errorNumber) {
  auto failErrno = [&](std::string_view op, int err) {
    if (errorNumber) *errorNumber = err;
    return ErrnoStatus(op, path, err);
  };
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (*fd < 0) return failErrno("open", errno);
  if (::fstat(*fd, st) != 0) {
    const int err = errno;
    ::close(*fd);
    *fd = -1;
    return failErrno("stat", err);
  }
  return Status::Ok();
}

}  // namespace

Status ReadFile(const std::string& path, std::string* out, const ReadOptions& options, int* errorNumber) {
  if (errorNumber) *errorNumber = 0;
  auto failErrno = [&](std::string_view op, int err) {
    if (errorNumber) *errorNumber = err;
    return ErrnoStatus(op, path, err);
  };
  int fd = -1;
  struct stat st {};
  if (Status opened = OpenForReading(path, options.noFollow, &fd, &st, errorNumber); !opened) return opened;
  if (options.check) {
    if (Status checked = options.check(fd, st); !checked.ok()) {
      ::close(fd);
      return checked;
    }
  }
  out->clear();
  // Sized once from the file's length, so a secret is not left behind in a
  // buffer given up while growing; a file that grows meanwhile still reads.
  const size_t expected = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
  out->resize(std::min(options.maxBytes, expected));
  size_t have = 0;
  Status result;
  // Each pass reads at least one byte or ends the loop; the bound only guards
  // against a device that never ends.
  for (int pass = 0; pass < (1 << 20) && have < options.maxBytes; ++pass) {
    if (have == out->size()) out->resize(std::min(options.maxBytes, out->size() * 2));
    const ssize_t n = ::read(fd, out->data() + have, out->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = failErrno("read", errno);
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out->resize(have);
  ::close(fd);
  return result;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

Status MappedFile::Open(const std::string& path, int* errorNumber) {
  if (errorNumber) *errorNumber = 0;
  auto failErrno = [&](std::string_view op, int err) {
    if (errorNumber) *errorNumber = err;
    return ErrnoStatus(op, path, err);
  };
  if (data_ != nullptr) {
    ::munmap(const_cast<char*>(data_), size_);
    data_ = nullptr;
    size_ = released_ = 0;
  }
  int fd = -1;
  struct stat st {};
  if (Status opened = OpenForReading(path, false, &fd, &st, errorNumber); !opened) return opened;
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failErrno("read", EINVAL);
  }
  if (st.st_size == 0) {
    ::close(fd);
    return Status::Ok();  // an empty text; nothing to map
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return failErrno("mmap", err);
  ::madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
  data_ = static_cast<const char*>(p);
  size_ = static_cast<size_t>(st.st_size);
  return Status::Ok();
}

void MappedFile::ReleaseBefore(size_t offset) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t end = std::min(offset, size_) / page * page;
  if (data_ == nullptr || end <= released_) return;
  ::madvise(const_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

void MappedFile::ReleaseRange(size_t begin, size_t end) const {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t first = (begin + page - 1) / page * page;
  const size_t last = std::min(end, size_) / page * page;
  if (data_ == nullptr || last <= first) return;
  ::madvise(const_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

}  // namespace varnak
