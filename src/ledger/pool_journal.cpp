#include "ledger/pool_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file.h"

namespace varnak {

PoolJournal::PoolJournal(std::string path) : path_(std::move(path)) {}

PoolJournal::~PoolJournal() {
  MutexLock lock(&mu_);
  if (fd_ >= 0) ::close(fd_);
}

Status PoolJournal::openLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return ErrnoStatus("open", path_, errno);
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return ErrnoStatus("seek", path_, errno);
  size_ = static_cast<uint64_t>(end);
  return Status::Ok();
}

Status PoolJournal::Load(std::vector<std::string>* records, uint64_t* cutBytes) {
  records->clear();
  if (cutBytes) *cutBytes = 0;
  std::string text;
  int err = 0;
  ReadOptions options;
  options.noFollow = true;
  if (Status st = ReadFile(path_, &text, options, &err); !st && err != ENOENT) return st;

  MutexLock lock(&mu_);
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    if (end > begin) records->emplace_back(text, begin, end - begin);
  }
  size_ = text.size();
  if (err == ENOENT) return Status::Ok();  // created by the first append
  if (Status st = openLocked(); !st) return st;
  if (begin < size_) {
    // An append a crash cut short: the journal ends at the last line end.
    if (::ftruncate(fd_, static_cast<off_t>(begin)) != 0) return ErrnoStatus("truncate", path_, errno);
    if (::fdatasync(fd_) != 0) return ErrnoStatus("sync", path_, errno);
    if (cutBytes) *cutBytes = size_ - begin;
    size_ = begin;
  }
  return Status::Ok();
}

Status PoolJournal::Append(std::string_view record, uint64_t* ticket) {
  MutexLock lock(&mu_);
  if (damaged_) return Status::IOError("journal " + path_ + " awaits rewriting after a failed append");
  if (fd_ < 0) {
    if (Status st = openLocked(); !st) return st;
  }
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record).push_back('\n');
  if (Status st = WriteAllAt(fd_, line, size_, path_); !st) {
    // Whatever part of the line reached the file is cut back, so the next
    // record starts where this one would have.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) damaged_ = true;
    return st;
  }
  size_ += line.size();
  *ticket = ++written_;
  return Status::Ok();
}

Status PoolJournal::Sync(uint64_t ticket) {
  MutexLock lock(&mu_);
  while (synced_ < ticket) {
    if (syncing_) {
      // Another caller's sync is running; it may cover this ticket.
      syncedCv_.Wait();
      continue;
    }
    syncing_ = true;
    const uint64_t upTo = written_;
    const int fd = fd_;
    lock.Unlock();
    const int rc = ::fdatasync(fd);
    const int err = errno;
    lock.Lock();
    syncing_ = false;
    syncedCv_.SignalAll();
    if (rc != 0) return ErrnoStatus("sync", path_, err);
    synced_ = std::max(synced_, upTo);
  }
  return Status::Ok();
}

Status PoolJournal::Rewrite(const std::vector<std::string>& records) {
  std::string text;
  size_t bytes = 0;
  for (const auto& r : records) bytes += r.size() + 1;
  text.reserve(bytes);
  for (const auto& r : records) text.append(r).push_back('\n');

  MutexLock lock(&mu_);
  // The descriptor a running sync uses stays open until it returns.
  while (syncing_) syncedCv_.Wait();
  if (Status st = WriteFileAtomic(path_, text); !st) return st;
  damaged_ = false;
  synced_ = written_;
  if (Status st = openLocked(); !st) {
    // The new journal is in place; appends reopen it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return st;
  }
  return Status::Ok();
}

uint64_t PoolJournal::SizeForTest() {
  MutexLock lock(&mu_);
  return size_;
}

}  // namespace varnak
