/*
 * Swaps the closing bytes of a file under the cover of a checksummed undo record. RecordFileTail
 * checks the file's length and syncs the record; ReplaceFileTail calls it first, then writes, cuts
 * and syncs the file, and empties the journal. RecoverFileTail decodes the same record at start-up
 * and compares the file with it, keeping a whole old or new tail and otherwise writing the old one
 * back. It has to run before the next append, which overwrites the record. No lock is taken here,
 * so callers must keep operations on one file and its journal from overlapping.
 */
#include "core/tail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/file.h"  // ErrnoStatus, WriteAllAt

namespace varnak {
namespace {

// Changing this text makes DecodeJournal reject journals written before the change, and recovery
// then leaves their files as they are.
constexpr std::string_view kMagic = "varnak-tail-journal-1\n";

// FNV-1a, 64 bits: enough to tell a torn write from a complete one.
uint64_t Checksum(std::string_view bytes, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void PutU64(std::string& out, uint64_t v) {
  // Lowest byte first, whatever the machine's own order: 0x0102 is stored as 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Takes eight bytes off the front of in, so successive calls walk through a record. On short input
// neither in nor *v changes.
bool GetU64(std::string_view& in, uint64_t* v) {
  if (in.size() < 8) return false;
  uint64_t r = 0;
  // Without the cast to unsigned char, a byte such as 0x80 could be sign-extended and set all the
  // higher bits of r.
  for (int i = 0; i < 8; ++i) r |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  *v = r;
  return true;
}

// dev and ino tie the record to one particular file rather than to its name. newLength is the
// length of the whole file after the append, while newTailSum covers only the bytes from offset
// on.
struct Journal {
  uint64_t dev = 0, ino = 0, offset = 0, newLength = 0, newTailSum = 0;
  std::string oldTail;
};

std::string EncodeJournal(const Journal& j) {
  std::string out(kMagic);
  PutU64(out, j.dev);
  PutU64(out, j.ino);
  PutU64(out, j.offset);
  PutU64(out, j.newLength);
  PutU64(out, j.newTailSum);
  PutU64(out, j.oldTail.size());
  out.append(j.oldTail);
  // The sum is computed before its own bytes are appended, so it covers everything from the magic
  // to the end of oldTail.
  PutU64(out, Checksum(out));
  return out;
}

// False for anything but a complete, intact record.
bool DecodeJournal(std::string_view in, Journal* j) {
  // The seven numbers are the six fields and the checksum. With the 22-byte magic the shortest
  // record, one with an empty old tail, is 78 bytes, and the check keeps the subtractions below
  // from wrapping.
  if (in.size() < kMagic.size() + 7 * 8 || in.substr(0, kMagic.size()) != kMagic) return false;
  std::string_view body = in.substr(0, in.size() - 8);
  std::string_view sumBytes = in.substr(in.size() - 8);
  uint64_t sum = 0;
  if (!GetU64(sumBytes, &sum) || sum != Checksum(body)) return false;
  body.remove_prefix(kMagic.size());
  uint64_t oldLen = 0;
  if (!GetU64(body, &j->dev) || !GetU64(body, &j->ino) || !GetU64(body, &j->offset) ||
      !GetU64(body, &j->newLength) || !GetU64(body, &j->newTailSum) || !GetU64(body, &oldLen)) {
    return false;
  }
  if (body.size() != oldLen) return false;
  j->oldTail.assign(body);
  return true;
}

// Reaching the end of the file early is not an error: out shrinks to the bytes that were read, and
// callers must notice the shortfall by size or content.
Status ReadAllAt(int fd, std::string* out, size_t length, uint64_t offset, const std::string& path) {
  out->resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out->data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("read", path, errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return Status::Ok();
}

// Writes the bytes at the start of the file, cuts it there and syncs it.
Status Rewrite(int fd, std::string_view bytes, const std::string& path) {
  if (Status st = WriteAllAt(fd, bytes, 0, path); !st) return st;
  // A record shorter than the previous one would otherwise be followed by leftover bytes, and
  // DecodeJournal, which looks for the checksum at the very end, would reject it.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return ErrnoStatus("truncate", path, errno);
  if (::fdatasync(fd) != 0) return ErrnoStatus("sync", path, errno);
  return Status::Ok();
}

Status SyncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return ErrnoStatus("open", dir, errno);
  const int synced = ::fsync(dfd);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(dfd);
  if (synced != 0) return ErrnoStatus("sync", dir, err);
  return Status::Ok();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the journal for writing; a journal created here is made durable by
// syncing its directory, so a later crash cannot lose it.
Status OpenJournal(const std::string& journalPath, int* out) {
  // O_EXCL separates a journal created now, whose directory entry still needs a sync, from one
  // that already exists and fails with EEXIST.
  int fd = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    Status st = SyncDirectoryOf(journalPath);
    if (!st) {
      ::close(fd);
      return st;
    }
    *out = fd;
    return Status::Ok();
  }
  if (errno != EEXIST) return ErrnoStatus("open", journalPath, errno);
  fd = ::open(journalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoStatus("open", journalPath, errno);
  *out = fd;
  return Status::Ok();
}

}  // namespace

Status RecordFileTail(const std::string& path, const std::string& journalPath, uint64_t offset,
                      std::string_view oldTail, std::string_view newTail) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return ErrnoStatus("open", path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return ErrnoStatus("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("append " + path + ": not a regular file");
  // With offset 100 and a 2-byte oldTail the file must be 102 bytes long. Only the length is
  // compared, so the caller answers for the content of oldTail, which recovery would write back as
  // given.
  if (static_cast<uint64_t>(st.st_size) != offset + oldTail.size()) {
    return Status::Error("append " + path + ": the file is " + std::to_string(st.st_size) + " bytes, expected " +
                         std::to_string(offset + oldTail.size()));
  }
  Journal j;
  j.dev = static_cast<uint64_t>(st.st_dev);
  j.ino = static_cast<uint64_t>(st.st_ino);
  j.offset = offset;
  j.newLength = offset + newTail.size();
  j.newTailSum = Checksum(newTail);
  j.oldTail.assign(oldTail);
  int jfd = -1;
  if (Status s = OpenJournal(journalPath, &jfd); !s) return s;
  Fd journal(jfd);
  return Rewrite(journal.get(), EncodeJournal(j), journalPath);
}

Status ReplaceFileTail(const std::string& path, const std::string& journalPath, uint64_t offset,
                       std::string_view oldTail, std::string_view newTail) {
  if (Status s = RecordFileTail(path, journalPath, offset, oldTail, newTail); !s) return s;
  Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return ErrnoStatus("open", path, errno);
  // From here until the sync a crash can leave old and new bytes mixed. An error return leaves the
  // journal filled, so RecoverFileTail can still undo the append.
  if (Status s = WriteAllAt(file.get(), newTail, offset, path); !s) return s;
  // Matters when the new tail is the shorter one: at offset 100, going from 5 bytes to 3 cuts the
  // file from 105 to 103.
  if (::ftruncate(file.get(), static_cast<off_t>(offset + newTail.size())) != 0) {
    return ErrnoStatus("truncate", path, errno);
  }
  if (::fdatasync(file.get()) != 0) return ErrnoStatus("sync", path, errno);
  // The append is complete and durable: the journal is emptied, so that no
  // later start-up measures the file against it (a file edited in place
  // afterwards must never be cut back). This needs no sync: a journal that
  // survives a crash still describes a complete file, which recovery keeps.
  Fd journal(::open(journalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (journal.get() >= 0) (void)::ftruncate(journal.get(), 0);
  return Status::Ok();
}

Status RecoverFileTail(const std::string& path, const std::string& journalPath, bool* undone) {
  *undone = false;
  Fd journal(::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (journal.get() < 0) {
    if (errno == ENOENT) return Status::Ok();
    return ErrnoStatus("open", journalPath, errno);
  }
  struct stat jst {};
  if (::fstat(journal.get(), &jst) != 0) return ErrnoStatus("stat", journalPath, errno);
  // A journal holds one closing, which is small; anything far larger is not ours.
  if (jst.st_size == 0 || jst.st_size > (64 << 20)) return Status::Ok();
  std::string text;
  if (Status s = ReadAllAt(journal.get(), &text, static_cast<size_t>(jst.st_size), 0, journalPath); !s) return s;
  Journal j;
  if (!DecodeJournal(text, &j)) return Status::Ok();

  Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    if (errno == ENOENT) return Status::Ok();
    return ErrnoStatus("open", path, errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return ErrnoStatus("stat", path, errno);
  // A file renamed into place has another inode, and the recorded offset means nothing for it.
  if (static_cast<uint64_t>(st.st_dev) != j.dev || static_cast<uint64_t>(st.st_ino) != j.ino) return Status::Ok();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // An append never touches bytes before its offset, so it cannot explain this length, and writing
  // the old tail at the offset would leave a gap of zeros.
  if (size < j.offset) {
    return Status::Error("recover " + path + ": the file is shorter than the append's start");
  }
  // The append never reached the file: nothing to undo.
  if (size == j.offset + j.oldTail.size()) {
    std::string tail;
    if (Status s = ReadAllAt(file.get(), &tail, j.oldTail.size(), j.offset, path); !s) return s;
    // The length alone does not settle it: old and new tails may be equally long, so a mismatch
    // goes on to the next check.
    if (tail == j.oldTail) return Status::Ok();
  }
  // The file can have its final length before all its data is in place, so the checksum decides.
  if (size == j.newLength) {
    std::string tail;
    if (Status s = ReadAllAt(file.get(), &tail, static_cast<size_t>(size - j.offset), j.offset, path); !s) return s;
    if (tail.size() == size - j.offset && Checksum(tail) == j.newTailSum) return Status::Ok();
  }
  // Say offset is 100, the old tail 2 bytes and newLength 150: a file of 130 bytes gets its old
  // tail back and is cut to 102. The journal stays as it is, so a crash during this undo is
  // handled by running it again.
  if (Status s = WriteAllAt(file.get(), j.oldTail, j.offset, path); !s) return s;
  if (::ftruncate(file.get(), static_cast<off_t>(j.offset + j.oldTail.size())) != 0) {
    return ErrnoStatus("truncate", path, errno);
  }
  if (::fdatasync(file.get()) != 0) return ErrnoStatus("sync", path, errno);
  *undone = true;
  return Status::Ok();
}

Status DiscardTailJournal(const std::string& journalPath) {
  Fd journal(::open(journalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (journal.get() < 0) {
    if (errno == ENOENT) return Status::Ok();
    return ErrnoStatus("open", journalPath, errno);
  }
  if (::ftruncate(journal.get(), 0) != 0) return ErrnoStatus("truncate", journalPath, errno);
  // Unlike the emptying in ReplaceFileTail this one is synced, so a crash cannot bring the old
  // record back once the caller has moved on to replacing the file.
  if (::fdatasync(journal.get()) != 0) return ErrnoStatus("sync", journalPath, errno);
  return Status::Ok();
}

}  // namespace varnak
