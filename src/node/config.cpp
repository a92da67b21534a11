#include "node/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "ledger/forks.h"

namespace varnak {
namespace {

enum class FlagKind { kBool, kText, kUnsigned };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  bool Settings::*boolField = nullptr;
  std::string Settings::*textField = nullptr;
  uint64_t Settings::*unsignedField = nullptr;
};

constexpr FlagDef Unsigned(std::string_view name, uint64_t Settings::*f, std::string_view help) {
  return FlagDef{name, FlagKind::kUnsigned, help, nullptr, nullptr, f};
}
constexpr FlagDef Text(std::string_view name, std::string Settings::*f, std::string_view help) {
  return FlagDef{name, FlagKind::kText, help, nullptr, f, nullptr};
}
constexpr FlagDef Bool(std::string_view name, bool Settings::*f, std::string_view help) {
  return FlagDef{name, FlagKind::kBool, help, f, nullptr, nullptr};
}

// Sorted by name: the usage listing follows this order.
const FlagDef kFlags[] = {
    Text("bind", &Settings::walletBind,
         "Cüzdan sunucusunun bağlanacağı adres (cüzdan API'sini dışarı AÇMAYIN)"),
    Unsigned("blockchain-port", &Settings::blockchainPort, "Blockchain sunucusu port numarası"),
    Text("bootstrap", &Settings::bootstrapURL, "Bootstrap sunucusu URL'i"),
    Text("checkpoint-pubkey", &Settings::checkpointPubKey, "Checkpoint otorite AÇIK anahtarı (hex)"),
    Text("data-dir", &Settings::dataDir,
         "Zincir ve cüzdan dizini (boş = işletim sistemi standart konumu)"),
    Bool("dns", &Settings::useDNS, "DNS seed keşfini etkinleştir"),
    Text("dns-seeds", &Settings::dnsSeeds, "DNS seed sunucuları (virgülle ayrılmış)"),
    Text("game-oracle-pubkey", &Settings::gameOraclePubKey,
         "Oyun oracle AÇIK anahtarı (hex) — PLAY_REWARD doğrulaması"),
    Text("metrics-bind", &Settings::metricsBind,
         "Prometheus metriklerinin (/metrics) dinleneceği adres:port (boş = kapalı)"),
    Bool("miner", &Settings::minerMode, "Mining modunu aktifleştir"),
    Text("node-bind", &Settings::nodeBind,
         "Blockchain API'sinin bağlanacağı adres (masaüstü: 127.0.0.1)"),
    Bool("open", &Settings::openBrowser, "Tarayıcıda cüzdan arayüzünü aç (sunucu/geliştirme modu)"),
    Text("peer", &Settings::blockchainPeer, "Blockchain peer (ip:port) [isteğe bağlı]"),
    Text("templates", &Settings::templatesDir,
         "Template dizini override'ı (boş = binary'ye gömülü arayüz)"),
    Bool("version", &Settings::showVersion, "Sürümü ve derlendiği commit'i yaz ve çık"),
    Unsigned("wallet-port", &Settings::walletPort, "Cüzdan sunucusu port numarası"),
    Text("wallet-tool", &Settings::walletTool,
         "Tek seferlik cüzdan aracı: generate | inspect (mnemonic'i VARNAK_WALLET_MNEMONIC env'inden okur)"),
    Bool("whole-chain-sync", &Settings::wholeChainSync,
         "Eşlerle yalnızca bütün zincir protokolünü konuş (aralık rotaları kapalı; eski düğümlerle test için)"),
};

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether underscores in an integer literal only separate digits; a base
// prefix counts as a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<uint64_t> ParseUnsignedFlagValue(std::string_view text, std::string* error) {
  auto fail = [error](const char* why) -> std::optional<uint64_t> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (text.empty()) return fail("parse error");
  std::string_view s = text;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  uint64_t value = 0;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return fail("parse error");
    }
    if (digit >= base) return fail("parse error");
    if (overflow) continue;  // keep scanning: a later bad digit is a parse error
    uint64_t next;
    if (__builtin_mul_overflow(value, static_cast<uint64_t>(base), &next) ||
        __builtin_add_overflow(next, static_cast<uint64_t>(digit), &next)) {
      overflow = true;
      continue;
    }
    value = next;
  }
  if (underscores && !UnderscoreOK(text)) return fail("parse error");
  if (overflow) return fail("value out of range");
  return value;
}

std::optional<bool> ParseBoolFlagValue(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (text == t) return true;
  for (auto f : kFalse)
    if (text == f) return false;
  return std::nullopt;
}

ParseResult ParseFlags(int argc, const char* const* argv, Settings* settings, std::string* error) {
  int i = 1;
  while (i < argc) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = fmt::format("bad flag syntax: {}", arg);
      return ParseResult::kError;
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return ParseResult::kHelp;
      *error = fmt::format("flag provided but not defined: -{}", name);
      return ParseResult::kError;
    }
    if (flag->kind == FlagKind::kBool) {
      // A boolean never takes the next argument as its value.
      if (!hasValue) {
        settings->*(flag->boolField) = true;
        continue;
      }
      const auto b = ParseBoolFlagValue(value);
      if (!b) {
        *error = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
        return ParseResult::kError;
      }
      settings->*(flag->boolField) = *b;
      continue;
    }
    if (!hasValue) {
      if (i >= argc) {
        *error = fmt::format("flag needs an argument: -{}", name);
        return ParseResult::kError;
      }
      value = argv[i++];
    }
    if (flag->kind == FlagKind::kText) {
      settings->*(flag->textField) = std::string(value);
      continue;
    }
    std::string why;
    const auto n = ParseUnsignedFlagValue(value, &why);
    if (!n) {
      *error = fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why);
      return ParseResult::kError;
    }
    settings->*(flag->unsignedField) = *n;
  }
  return ParseResult::kOk;
}

std::string Usage(std::string_view program) {
  const Settings defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    std::string dflt;
    std::string_view type;
    switch (f.kind) {
      case FlagKind::kBool:
        type = "bool";
        if (defaults.*(f.boolField)) dflt = "true";
        break;
      case FlagKind::kText:
        type = "string";
        if (!(defaults.*(f.textField)).empty()) dflt = Quote(defaults.*(f.textField));
        break;
      case FlagKind::kUnsigned:
        type = "uint";
        if (defaults.*(f.unsignedField) != 0) dflt = fmt::format("{}", defaults.*(f.unsignedField));
        break;
    }
    out += fmt::format("  -{} {}\n    \t{}", f.name, type, f.help);
    if (!dflt.empty()) out += fmt::format(" (default {})", dflt);
    out += '\n';
  }
  return out;
}

std::string CleanFilesystemPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string resolveDataDir(const Settings& settings) {
  if (!settings.dataDir.empty()) return settings.dataDir;
  // The user's configuration directory: an absolute $XDG_CONFIG_HOME, else
  // $HOME/.config. A relative $XDG_CONFIG_HOME does not count as known.
  std::string configDir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    if (xdg[0] != '/') return "data";
    configDir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "data";
    configDir = std::string(home) + "/.config";
  }
  return CleanFilesystemPath(configDir + "/VarnakChain");
}

bool ParseForkHeightEnv(const char* value, int64_t* out) {
  if (value == nullptr || value[0] == '\0') return false;
  std::string_view s = value;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(acc, int64_t{10}, &acc) || __builtin_sub_overflow(acc, int64_t{c - '0'}, &acc))
      return false;
  }
  if (!negative) {
    if (acc == INT64_MIN) return false;
    acc = -acc;
  }
  *out = acc;
  return true;
}

void ApplyForkHeightsFromEnv() {
  int64_t height = 0;
  if (ParseForkHeightEnv(std::getenv("VARNAK_GAME_FORK_HEIGHT"), &height)) SetGameForkHeightForLocalNet(height);
  if (ParseForkHeightEnv(std::getenv("VARNAK_ECONOMY_FORK_HEIGHT"), &height))
    SetEconomyForkHeightForLocalNet(height);
}

std::vector<std::string> SplitSeedList(std::string_view value) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    parts.emplace_back(value.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return parts;
}

void ApplyDNSSeedsSetting(std::string_view dnsSeeds) {
  if (dnsSeeds.empty()) return;
  SetDNSSeeds(SplitSeedList(dnsSeeds));
}

}  // namespace varnak
