/*
 * Owns one file descriptor per object: the destructor closes it, and Open and Unnamed hand the
 * object out through a shared pointer. Each wraps the descriptor before its remaining checks, so a
 * later error return closes it as well, and *out is assigned only on success. WriteAt needs a
 * descriptor opened for writing, which Unnamed provides and Open does not.
 */
#include "core/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/file.h"  // ErrnoStatus, WriteAllAt

namespace varnak {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OpenFile::Open(const std::string& path, std::shared_ptr<OpenFile>* out) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent
  // directories are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoStatus("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + path + ": not a regular file");
  *out = std::move(file);
  return Status::Ok();
}

Status OpenFile::Unnamed(const std::string& dir, std::shared_ptr<OpenFile>* out) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    *out = std::make_shared<OpenFile>(fd);
    return Status::Ok();
  }
#endif
  // A file system without unnamed files: a fresh name, removed at once.
  std::string name = (dir.empty() ? std::string(".") : dir) + "/.varnak-XXXXXX";
  // Reached after any failure of the unnamed open. mkostemp replaces the X's in place, so name
  // then holds the path that unlink needs.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("create", dir, errno);
  auto file = std::make_shared<OpenFile>(fd);
  if (::unlink(name.c_str()) != 0) return ErrnoStatus("remove", name, errno);
  *out = std::move(file);
  return Status::Ok();
}

Status OpenFile::Size(uint64_t* out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoStatus("stat", "file", errno);
  *out = static_cast<uint64_t>(st.st_size);
  return Status::Ok();
}

Status OpenFile::ReadExactlyAt(uint64_t offset, char* to, size_t n) const {
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked: with n = 10 and 6 read, the next turn asks for 4 at
    // offset + 6.
    const ssize_t got = ::pread(fd_, to + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoStatus("read", "file", errno);
    if (got == 0) return Status::Error("read file: it ends before the bytes asked for");
    done += static_cast<size_t>(got);
  }
  return Status::Ok();
}

Status OpenFile::WriteAt(uint64_t offset, std::string_view bytes) const {
  return WriteAllAt(fd_, bytes, offset, "file");
}

}  // namespace varnak
