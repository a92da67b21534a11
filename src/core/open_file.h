// A file kept open and shared by whoever reads it: a reader that holds the
// descriptor keeps reading the same file even after the name is given to
// another one by a rename, and the descriptor is closed when the last holder
// lets go of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

namespace varnak {

class OpenFile {
 public:
  // Opens an existing regular file for reading (a symbolic link is refused).
  static Status Open(const std::string& path, std::shared_ptr<OpenFile>* out);
  // A new file without a name in directory dir, readable and writable by the
  // owner only; it is gone once the last holder closes it.
  static Status Unnamed(const std::string& dir, std::shared_ptr<OpenFile>* out);

  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int Fd() const { return fd_; }
  // Bytes in the file now.
  Status Size(uint64_t* out) const;
  // Reads n bytes from offset; a file that ends before them is an error.
  Status ReadExactlyAt(uint64_t offset, char* to, size_t n) const;
  // Writes the bytes at offset.
  Status WriteAt(uint64_t offset, std::string_view bytes) const;

 private:
  int fd_;
};

}  // namespace varnak
