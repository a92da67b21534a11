#include "wallet/wallet_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/file.h"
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

// Reads the whole wallet file. A file that group or others may read or write is
// narrowed to owner-only before its secret is read; when that is not possible
// (another user's file) it is refused.
Status ReadWhole(const std::string& path, std::string* out, int* err) {
  ReadOptions options;
  options.check = [&path, err](int fd, const struct stat& st) -> Status {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return Status::Ok();
    const unsigned before = st.st_mode & 07777;
    if (::fchmod(fd, st.st_mode & 0700) != 0) {
      *err = errno;
      return Status::Error(fmt::format("izinler {:04o}: sahibinden başkası erişebiliyor ve daraltılamadı: {}", before,
                                       std::strerror(*err)));
    }
    Logf("UYARI: cüzdan dosyası {} sahibinden başkasına açıktı (izinler {:04o}); izinler {:04o} yapıldı. Dosyayı "
         "başkası okuduysa bu cüzdandaki varlıkları yeni bir cüzdana taşıyın",
         path, before, st.st_mode & 0700);
    return Status::Ok();
  };
  int readErr = 0;
  Status st = ReadFile(path, out, options, &readErr);
  if (readErr != 0) *err = readErr;
  return st;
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

// The wallet stored at path. nullopt with *missing set when there is no file;
// nullopt with *missing clear when the file cannot be used (logged, and the
// file left as it is).
std::optional<HDWallet> LoadWalletFile(const std::string& path, bool* missing) {
  FileRead file = ReadWalletFile(path);
  *missing = file.missing;
  if (file.missing) return std::nullopt;
  if (!file.problem.empty()) {
    Logf("HATA: cüzdan dosyası kullanılamıyor: {}: {}; dosyaya dokunulmadı, onarın ya da kaldırın", path,
         file.problem);
    return std::nullopt;
  }
  std::optional<HDWallet> w = NewHDWalletFromMnemonic(file.mnemonic, "");
  if (w) Logf("Cüzdan diskten yüklendi: {}", w->BlockchainAddress());
  return w;
}

// An exclusive advisory lock on the data directory, held while the wallet file
// is looked for, cleaned up after and created. The kernel drops it when its
// holder dies, so a crashed start never blocks the next one.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = ErrnoText("open", dir, errno);
      return;
    }
    // Another starting node holds it for a few file operations at most; the
    // wait is bounded all the same (200 tries, 50 ms apart).
    int err = EWOULDBLOCK;
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      err = errno;
      if (err != EWOULDBLOCK && err != EINTR) break;
      ::usleep(50 * 1000);
    }
    error_ = ErrnoText("flock", dir, err);
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool held() const { return held_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string error_;
};

// Temporary wallet files hold a whole mnemonic. One left behind by a start
// that died before its rename is removed; with the directory lock held no live
// writer can own one.
void RemoveStaleWalletTemps(const std::string& dir) {
  const std::string prefix = std::string(".") + WALLET_FILE_NAME + ".tmp-";
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    if (::unlink(p.c_str()) == 0) {
      Logf("UYARI: yarım kalmış geçici cüzdan dosyası silindi: {}", p.string());
    } else {
      Logf("UYARI: yarım kalmış geçici cüzdan dosyası silinemedi: {}", ErrnoText("unlink", p.string(), errno));
    }
  }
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

  // Nodes sharing the data directory create the wallet one at a time: the
  // second one to start finds the first one's file and loads it.
  DirLock lock(dir);
  if (!lock.held()) {
    Logf("HATA: veri dizini kilitlenemedi: {}", lock.error());
    return std::nullopt;
  }
  RemoveStaleWalletTemps(dir);

  const std::string path = (std::filesystem::path(dir) / WALLET_FILE_NAME).string();
  bool missing = false;
  std::optional<HDWallet> w = LoadWalletFile(path, &missing);
  if (w || !missing) return w;

  w = NewHDWallet();
  if (!w) return std::nullopt;
  JsonWriter json;
  json.BeginObject()
      .Key("mnemonic").String(w->Mnemonic())
      .Key("blockchain_address").String(w->BlockchainAddress())
      .EndObject();
  std::string compact = json.Take();
  std::string text = IndentJson(compact);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.noReplace = true;  // a wallet file that appeared meanwhile is never replaced
  const Status written = WriteFileAtomic(path, text, options);
  OPENSSL_cleanse(compact.data(), compact.size());
  OPENSSL_cleanse(text.data(), text.size());
  if (!written.ok()) {
    // A process that does not take the directory lock may have written the
    // file meanwhile: that wallet is the shared one.
    std::optional<HDWallet> other = LoadWalletFile(path, &missing);
    if (other || !missing) return other;
    // A wallet that exists only in memory would lose every reward at the next
    // start: the node does not run with one.
    Logf("HATA: cüzdan diske yazılamadı: {}", written.message());
    return std::nullopt;
  }
  Logf("Yeni cüzdan oluşturuldu: {} (kurtarma: {})", w->BlockchainAddress(), path);
  return w;
}

}  // namespace varnak
