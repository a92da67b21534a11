/*
 * Loads a signing key from a file through one path: check the file, read it, trim the text, pad
 * and decode the hex, then build the key. The checkpoint loader only supplies the label used in
 * errors. The local buffers that held key material are overwritten as soon as they are no longer
 * needed.
 */
#include "ledger/checkpoint_key.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "core/file.h"
#include "core/hex.h"

namespace varnak {

std::optional<PrivateKey> LoadCheckpointKeyFile(const std::string& path, Status* error) {
  return LoadOwnerOnlyKeyFile(path, "checkpoint anahtar dosyası", error);
}

std::optional<PrivateKey> LoadOwnerOnlyKeyFile(const std::string& path, std::string_view what, Status* error) {
  auto fail = [&](const std::string& why) -> std::optional<PrivateKey> {
    // Written only on failure, and only if the caller passed a pointer; a successful load leaves
    // *error as it was.
    if (error) *error = Status::Error(std::string(what) + " " + path + " kullanılamıyor: " + why);
    return std::nullopt;
  };
  // A key file is a short line of hex digits: the first 256 bytes hold it.
  ReadOptions options;
  options.noFollow = true;
  options.maxBytes = 256;
  options.check = [](int, const struct stat& st) -> Status {
    if (!S_ISREG(st.st_mode)) return Status::Error("düzenli bir dosya değil");
    // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
    if ((st.st_mode & 077) != 0) {
      return Status::Error("dosyayı sahibinden başkası okuyabiliyor veya yazabiliyor (izinler 0600 olmalı)");
    }
    return Status::Ok();
  };
  std::string text;
  int readErrno = 0;
  if (Status read = ReadFile(path, &text, options, &readErrno); !read.ok()) {
    // A failed read may still have left part of the key in the buffer.
    OPENSSL_cleanse(text.data(), text.size());
    return fail(readErrno != 0 ? std::strerror(readErrno) : read.message());
  }
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  const std::string_view hex(text.data() + b, e - b);
  std::optional<PrivateKey> key;
  // The upper bound also keeps 64 - hex.size() from wrapping around; a 62-digit text gets two
  // zeros in front.
  if (!hex.empty() && hex.size() <= 64) {
    // Left-pad to 64 digits: the text form drops leading zero bytes.
    std::string padded = std::string(64 - hex.size(), '0') + std::string(hex);
    auto bytes = HexDecode(padded);
    OPENSSL_cleanse(padded.data(), padded.size());
    if (bytes) {
      U256 d{};
      std::copy(bytes->begin(), bytes->end(), d.begin());
      OPENSSL_cleanse(bytes->data(), bytes->size());
      key = PrivateKeyFromScalar(d);
      OPENSSL_cleanse(d.data(), d.size());
    }
  }
  // hex points into text, so this wipe has to wait until decoding is done; it comes before the key
  // test so that a rejected text is wiped too.
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) return fail("geçerli bir P-256 özel anahtarı değil");
  return key;
}

}  // namespace varnak
