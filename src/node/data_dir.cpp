/*
 * Readies a directory for saving files and reports whether it can take them. PrepareDataDir keeps
 * an existing directory and at most warns about its mode; anything else goes to CreateOwnerOnly.
 * Both ways end in ProbeWritable, whose result is the one returned, so a failed creation is only
 * logged here.
 */
#include "node/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/log.h"

namespace varnak {

namespace {

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// mkdir for each missing component of dir, owner-only. Another process
// creating the same directory at the same time is not an error.
Status CreateOwnerOnly(const std::string& dir) {
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(dir)) {
    prefix /= part;
    const std::string p = prefix.string();
    // An absolute path yields "/" as its first part and a trailing slash yields an empty last one;
    // neither is a directory to make.
    if (part.empty() || p == "/") continue;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Status::Error(ErrnoText("mkdir", p, errno));
  }
  // mkdir also gives EEXIST when a plain file has the name, so the finished path must still prove
  // to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Status::Error(ErrnoText("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Status::Error(ErrnoText("mkdir", dir, ENOTDIR));
  return Status::Ok();
}

// Creates, writes and removes one file in dir.
Status ProbeWritable(const std::string& dir) {
  std::string probe = (std::filesystem::path(dir) / ".write-check-XXXXXX").string();
  // mkstemp writes the chosen name over the X's in place, so from here on probe names the real
  // file.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Status::Error(ErrnoText("create file in", dir, errno));
  Status result;
  ssize_t n;
  do {
    n = ::write(fd, "x", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) result = Status::Error(ErrnoText("write", probe, n < 0 ? errno : EIO));
  // close and unlink run even after a failed write, and result keeps the first error.
  if (::close(fd) != 0 && result.ok()) result = Status::Error(ErrnoText("close", probe, errno));
  if (::unlink(probe.c_str()) != 0 && result.ok()) result = Status::Error(ErrnoText("unlink", probe, errno));
  return result;
}

}  // namespace

Status PrepareDataDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Never chmod a directory the node did not create.
    if ((st.st_mode & 077) != 0) {
      Logf("UYARI: veri dizinine sahibinden başkası erişebiliyor: {} (izinler {:04o}); izinleri değiştirilmedi, "
           "cüzdan dosyası yalnızca sahibine açık tutulur",
           dir, st.st_mode & 07777);
    }
  } else if (Status created = CreateOwnerOnly(dir); !created.ok()) {
    Logf("UYARI: veri dizini oluşturulamadı: {}", created.message());
  }
  return ProbeWritable(dir);
}

}  // namespace varnak
