#include "wallet/wallet_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace varnak {

namespace {

std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Why the wallet file cannot be used, or nothing when it can.
struct FileRead {
  bool missing = false;  // there is no file at all
  std::string problem;   // set when the file exists but cannot be used
  std::string mnemonic;
  ~FileRead() { OPENSSL_cleanse(mnemonic.data(), mnemonic.size()); }
};

Status ReadWhole(const std::string& path, std::string* out, int* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return Status::Error(ErrnoText("open", path, *err));
  }
  char buf[4096];
  Status result;
  // Each pass reads at least one byte or ends the loop, and a wallet file is
  // small; the bound only guards against a device that never ends.
  for (int pass = 0; pass < (1 << 16); ++pass) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      result = Status::Error(ErrnoText("read", path, *err));
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return result;
}

FileRead ReadWalletFile(const std::string& path) {
  FileRead r;
  std::string content;
  int err = 0;
  if (Status s = ReadWhole(path, &content, &err); !s.ok()) {
    if (err == ENOENT) {
      r.missing = true;
    } else {
      r.problem = s.message();
    }
    OPENSSL_cleanse(content.data(), content.size());
    return r;
  }
  JsonValue v;
  Status parsed = ParseJson(content, &v);
  OPENSSL_cleanse(content.data(), content.size());
  if (!parsed.ok()) {
    r.problem = "geçerli JSON değil: " + parsed.message();
  } else if (v.type != JsonValue::Type::kObject) {
    r.problem = "bir JSON nesnesi değil";
  } else {
    const JsonValue* m = v.Find("mnemonic");
    if (m && m->type != JsonValue::Type::kString && !m->is_null()) {
      r.problem = "\"mnemonic\" bir metin değil";
    } else if (!m || m->text.empty()) {
      r.problem = "\"mnemonic\" boş ya da yok";
    } else {
      r.mnemonic = m->text;
    }
  }
  for (auto& member : v.members) OPENSSL_cleanse(member.second.text.data(), member.second.text.size());
  return r;
}

void AppendIndent(std::string& out, std::string_view indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out.append(indent);
}

}  // namespace

std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);  // an empty object or list stays on its line
        } else {
          AppendIndent(out, indent, ++depth);
        }
        break;
      case '}':
      case ']':
        AppendIndent(out, indent, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        AppendIndent(out, indent, depth);
        break;
      case ':':
        out.append(": ");
        break;
      case ' ': case '\t': case '\n': case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode, bool noReplace) {
  const std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();

  const int fd = ::mkstemp(tmp.data());  // created with mode 0600
  if (fd < 0) return Status::Error(ErrnoText("create temporary file in", dir, errno));
  auto fail = [&](std::string_view op, const std::string& what) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Status::Error(ErrnoText(op, what, err));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    Status s = fail("chmod", tmp);
    ::close(fd);
    return s;
  }
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Status s = fail("write", tmp);
      ::close(fd);
      return s;
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Status s = fail("fsync", tmp);
    ::close(fd);
    return s;
  }
  if (::close(fd) != 0) return fail("close", tmp);

  if (noReplace) {
    // Refuses to replace a file that appeared meanwhile; where the file system
    // lacks the flag, a hard link gives the same guarantee.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return fail("rename", path);
      if (::link(tmp.c_str(), path.c_str()) != 0) return fail("link", path);
      ::unlink(tmp.c_str());
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename", path);
  }

  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Status::Error(ErrnoText("open", dir, errno));
  const int synced = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (synced != 0) return Status::Error(ErrnoText("fsync", dir, err));
  return Status::Ok();
}

std::optional<HDWallet> loadOrCreateHDWallet(const std::string& dir) {
  const char* env = std::getenv(WALLET_MNEMONIC_ENV);
  if (env != nullptr && env[0] != '\0') {
    std::string normalized = NormalizeMnemonic(env);
    std::optional<HDWallet> w;
    if (ValidateMnemonic(normalized)) {
      w = NewHDWalletFromMnemonic(normalized, "");
      if (w) Logf("Cüzdan güvenli kanaldan yüklendi (env): {}", w->BlockchainAddress());
    } else {
      LogLine("VARNAK_WALLET_MNEMONIC geçersiz (BIP-39 doğrulaması başarısız); cüzdan dosyanız bozulmuş olabilir");
    }
    OPENSSL_cleanse(normalized.data(), normalized.size());
    return w;
  }

  const std::string path = (std::filesystem::path(dir) / WALLET_FILE_NAME).string();
  FileRead file = ReadWalletFile(path);
  if (!file.missing) {
    if (!file.problem.empty()) {
      Logf("HATA: cüzdan dosyası kullanılamıyor: {}: {}; dosyaya dokunulmadı, onarın ya da kaldırın", path,
           file.problem);
      return std::nullopt;
    }
    std::optional<HDWallet> w = NewHDWalletFromMnemonic(file.mnemonic, "");
    if (w) Logf("Cüzdan diskten yüklendi: {}", w->BlockchainAddress());
    return w;
  }

  std::optional<HDWallet> w = NewHDWallet();
  if (!w) return std::nullopt;
  JsonWriter json;
  json.BeginObject()
      .Key("mnemonic").String(w->Mnemonic())
      .Key("blockchain_address").String(w->BlockchainAddress())
      .EndObject();
  std::string compact = json.Take();
  std::string text = IndentJson(compact);
  if (Status s = WriteFileAtomic(path, text, 0600, /*noReplace=*/true); !s.ok()) {
    Logf("UYARI: cüzdan diske yazılamadı: {}", s.message());
  }
  OPENSSL_cleanse(compact.data(), compact.size());
  OPENSSL_cleanse(text.data(), text.size());
  Logf("Yeni cüzdan oluşturuldu: {} (kurtarma: {})", w->BlockchainAddress(), path);
  return w;
}

}  // namespace varnak
