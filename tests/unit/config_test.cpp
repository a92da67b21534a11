// Command line, environment and data directory: flag parsing, the usage
// listing, the DNS seed list, the fork-height overrides, the data directory,
// and the executable's exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ledger/forks.h"
#include "net/dns_seeds.h"
#include "node/config.h"

// Drives the settings code from two sides: in-process calls to the parsing and resolving
// functions, and runs of the built executable as a child process. Most in-process checks are
// tables of named rows, each row giving an input and its exact result. The seed list, the fork
// heights and the environment belong to the whole process, so the fixtures and ScopedEnv put them
// back after a test; otherwise later tests would start from changed values. RunBinary builds a
// separate environment for the child and hands back its exit status and error output, which the
// last tests search for messages.
extern char** environ;

namespace varnak {
namespace {

// Taken before any test runs, so it shows the list the process starts with.
const std::vector<std::string> kSeedsAtStart = DNSSeeds();

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnv {
 public:
  // nullopt unsets the variable.
  void Set(const std::string& name, std::optional<std::string> value) {
    // Only the first Set of a name records the old value. A second Set in the same test would
    // otherwise save the test's own value, and the destructor would restore that one.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because the pointer from getenv may go stale once setenv or unsetenv
      // runs. A stored nullopt means the variable did not exist, which differs from existing with
      // an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Being a destructor, this also runs when an ASSERT leaves the test early. Variables that were
  // absent before are removed again, not set to "".
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts a program name in slot 0, as a real command line has, so the flags start at index 1. The
// pointers borrow from args and are valid only while args lives, which covers the call. The list
// has no closing null; the count marks its end.
ParseResult Parse(const std::vector<std::string>& args, Settings* s, std::string* error) {
  std::vector<const char*> argv{"varnakchain"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseFlags(static_cast<int>(argv.size()), argv.data(), s, error);
}

// ---------------------------------------------------------------- flags

struct FlagCase {
  // Each field has a default so that a row in the table can name just the fields it cares about.
  // Designated initialisers must follow the declaration order, so moving a field here means
  // reordering the rows.
  const char* name = "";
  std::vector<std::string> args = {};
  ParseResult want = ParseResult::kOk;
  // Left empty in rows that expect kOk or kHelp, where it is not compared.
  std::string error = {};  // exact error text for kError
  // Expected settings after parsing; unset fields must keep their defaults.
  std::optional<uint64_t> walletPort = {};
  std::optional<uint64_t> blockchainPort = {};
  std::optional<bool> useDNS = {};
  std::optional<bool> minerMode = {};
  std::optional<bool> openBrowser = {};
  std::optional<std::string> peer = {};
  std::optional<std::string> dataDir = {};
};

class FlagParsing : public ::testing::TestWithParam<FlagCase> {};

// Parses the row's arguments into a fresh Settings and checks the result kind first. The error
// text is compared for kError alone, and the settings for kOk alone, so the table says nothing
// about what Settings holds after a failed parse or a help request.
TEST_P(FlagParsing, SettingsAndErrors) {
  const FlagCase& c = GetParam();
  Settings s;
  std::string error;
  const ParseResult got = Parse(c.args, &s, &error);
  ASSERT_EQ(got, c.want) << error;
  if (c.want == ParseResult::kError) {
    EXPECT_EQ(error, c.error);
  }
  if (c.want != ParseResult::kOk) return;
  // A second, unparsed Settings supplies the expected value for each field the row leaves unset.
  // With {"-wallet-port", "70000"} walletPort must be 70000 while the other six fields compared
  // below must equal their defaults, so a flag that writes to the wrong one of them is caught.
  const Settings d;
  EXPECT_EQ(s.walletPort, c.walletPort.value_or(d.walletPort));
  EXPECT_EQ(s.blockchainPort, c.blockchainPort.value_or(d.blockchainPort));
  EXPECT_EQ(s.useDNS, c.useDNS.value_or(d.useDNS));
  EXPECT_EQ(s.minerMode, c.minerMode.value_or(d.minerMode));
  EXPECT_EQ(s.openBrowser, c.openBrowser.value_or(d.openBrowser));
  EXPECT_EQ(s.blockchainPeer, c.peer.value_or(d.blockchainPeer));
  EXPECT_EQ(s.dataDir, c.dataDir.value_or(d.dataDir));
}

// Number rows mix the accepted bases: 0x1388 is 5000, 0b1_0_1 is binary 101 or 5, 0o1_7 is 8 + 7 =
// 15, and 010 is octal 8. 70000 is accepted although it exceeds 16 bits; narrowing is a separate
// step with its own test. Error texts show the name with one dash even when two were typed, and
// "--dns-seed" is unknown although "dns-seeds" exists, so names must match in full. Text after the
// first "=" belongs to the value, hence "a=b".
const FlagCase kFlagCases[] = {
    {.name = "NoArguments", .args = {}, .want = ParseResult::kOk},
    // "false" is the first non-flag argument: parsing stops, DNS stays on.
    {.name = "BoolSpaceValueStops", .args = {"-dns", "false", "-miner"}, .want = ParseResult::kOk,
     .useDNS = true, .minerMode = false},
    {.name = "BoolJoinedFalse", .args = {"-dns=false"}, .want = ParseResult::kOk, .useDNS = false},
    {.name = "BoolJoinedTrueForms", .args = {"-miner=true", "-open=1"}, .want = ParseResult::kOk,
     .minerMode = true, .openBrowser = true},
    {.name = "BoolAlone", .args = {"--miner", "-open"}, .want = ParseResult::kOk, .minerMode = true,
     .openBrowser = true},
    {.name = "DoubleDashHex", .args = {"--blockchain-port=0x1388", "-wallet-port=0X1389"},
     .want = ParseResult::kOk, .walletPort = 5001, .blockchainPort = 5000},
    {.name = "ValueAsNextArgument", .args = {"-wallet-port", "70000"}, .want = ParseResult::kOk,
     .walletPort = 70000},
    {.name = "BinaryOctalUnderscore",
     .args = {"-wallet-port", "0b1_0_1", "-blockchain-port=0o1_7"}, .want = ParseResult::kOk,
     .walletPort = 5, .blockchainPort = 15},
    {.name = "LeadingZeroIsOctal", .args = {"-wallet-port=010"}, .want = ParseResult::kOk,
     .walletPort = 8},
    {.name = "LaterFlagWins", .args = {"-wallet-port", "1", "--wallet-port", "2"},
     .want = ParseResult::kOk, .walletPort = 2},
    // A text flag takes the next argument even when it looks like a flag.
    {.name = "TextTakesDashedValue", .args = {"-peer", "-miner"}, .want = ParseResult::kOk,
     .minerMode = false, .peer = "-miner"},
    {.name = "JoinedValueKeepsEquals", .args = {"-data-dir=a=b"}, .want = ParseResult::kOk,
     .dataDir = "a=b"},
    {.name = "JoinedEmptyText", .args = {"-peer="}, .want = ParseResult::kOk, .peer = ""},
    {.name = "LoneDoubleDashStops", .args = {"-open", "--", "-miner"}, .want = ParseResult::kOk,
     .minerMode = false, .openBrowser = true},
    {.name = "LoneDashStops", .args = {"-", "-miner"}, .want = ParseResult::kOk, .minerMode = false},
    {.name = "NonFlagStopsRest", .args = {"-miner", "run", "-nosuch", "-open"},
     .want = ParseResult::kOk, .minerMode = true, .openBrowser = false},
    {.name = "UnknownFlag", .args = {"-nosuch"}, .want = ParseResult::kError,
     .error = "flag provided but not defined: -nosuch"},
    {.name = "UnknownAfterGood", .args = {"-miner", "--dns-seed=x"}, .want = ParseResult::kError,
     .error = "flag provided but not defined: -dns-seed"},
    {.name = "MissingValue", .args = {"-peer"}, .want = ParseResult::kError,
     .error = "flag needs an argument: -peer"},
    {.name = "MissingNumber", .args = {"-miner", "--wallet-port"}, .want = ParseResult::kError,
     .error = "flag needs an argument: -wallet-port"},
    {.name = "BadBool", .args = {"-dns=no"}, .want = ParseResult::kError,
     .error = "invalid boolean value \"no\" for -dns: parse error"},
    {.name = "EmptyBool", .args = {"-miner="}, .want = ParseResult::kError,
     .error = "invalid boolean value \"\" for -miner: parse error"},
    {.name = "BadNumber", .args = {"-wallet-port", "80a"}, .want = ParseResult::kError,
     .error = "invalid value \"80a\" for flag -wallet-port: parse error"},
    {.name = "NegativeNumber", .args = {"-blockchain-port=-1"}, .want = ParseResult::kError,
     .error = "invalid value \"-1\" for flag -blockchain-port: parse error"},
    {.name = "NumberOutOfRange", .args = {"-wallet-port=18446744073709551616"},
     .want = ParseResult::kError,
     .error = "invalid value \"18446744073709551616\" for flag -wallet-port: value out of range"},
    {.name = "TripleDash", .args = {"---miner"}, .want = ParseResult::kError,
     .error = "bad flag syntax: ---miner"},
    {.name = "EqualsWithoutName", .args = {"-=x"}, .want = ParseResult::kError,
     .error = "bad flag syntax: -=x"},
    {.name = "ShortHelp", .args = {"-h"}, .want = ParseResult::kHelp},
    {.name = "LongHelpAfterFlags", .args = {"-miner", "--help", "-nosuch"}, .want = ParseResult::kHelp},
};

// The row name becomes part of the test name, so it must be unique within the table and use only
// characters GoogleTest accepts there: ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FlagParsing, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One input with either a value or an error text. Rows with a value carry "" as the error, which
// the test does not compare.
struct UnsignedCase {
  const char* text;
  std::optional<uint64_t> value;
  const char* error;  // when value is nullopt
};

// Covers prefixes, separators and the upper limit. An underscore must stand between digits or
// right after a prefix, so "0x_ff" passes while "_1", "1_" and "1__0" fail. A leading 0 selects
// octal, which makes "08" a parse error. The limit is 2^64 - 1: 18446744073709551615 fits and one
// more is out of range. In "99999999999999999999x" the bad character wins over the overflow, so
// the answer is "parse error".
TEST(UnsignedFlagValue, IntegerLiteralForms) {
  const UnsignedCase cases[] = {
      {"0", 0, ""},
      {"5001", 5001, ""},
      {"1_000", 1000, ""},
      {"0x1389", 5001, ""},
      {"0xfF", 255, ""},
      {"0x_ff", 255, ""},  // the prefix counts as a digit before "_"
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"0_17", 15, ""},
      {"0b101", 5, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"0xffffffffffffffff", UINT64_MAX, ""},
      {"", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0b102", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"0xg", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"+1", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1e3", std::nullopt, "parse error"},
      {"18446744073709551616", std::nullopt, "value out of range"},
      {"0x10000000000000000", std::nullopt, "value out of range"},
      {"99999999999999999999x", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto got = ParseUnsignedFlagValue(c.text, &error);
    EXPECT_EQ(got, c.value) << c.text;
    // The content of error after a successful parse is left open; only failures have a defined
    // text.
    if (!c.value) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// The result is the port modulo 65536: 70000 - 65536 = 4464, 65536 wraps to 0, and UINT64_MAX
// keeps sixteen one bits, 65535. No value is rejected at this step.
TEST(PortNarrowing, KeepsLow16Bits) {
  const struct {
    uint64_t port;
    uint16_t want;
  } cases[] = {{5001, 5001}, {70000, 4464}, {65535, 65535}, {65536, 0}, {UINT64_MAX, 65535}};
  for (const auto& c : cases) EXPECT_EQ(NarrowPort(c.port), c.want) << c.port;
}

// ---------------------------------------------------------------- defaults and usage

TEST(Defaults, MatchTheFlagTable) {
  // Pins the values a node gets with no flags at all. A changed default must be changed here too,
  // and also in the usage table further down when its text is listed there.
  const Settings s;
  EXPECT_EQ(s.walletPort, 8080u);
  EXPECT_EQ(s.blockchainPort, 5001u);
  EXPECT_EQ(s.blockchainPeer, "");
  EXPECT_FALSE(s.minerMode);
  EXPECT_FALSE(s.openBrowser);
  EXPECT_EQ(s.dnsSeeds, DEFAULT_DNS_SEED);
  EXPECT_EQ(s.templatesDir, "");
  EXPECT_EQ(s.dataDir, "");
  EXPECT_EQ(s.walletBind, "127.0.0.1");
  EXPECT_EQ(s.nodeBind, "0.0.0.0");
  EXPECT_TRUE(s.useDNS);
  EXPECT_EQ(s.walletTool, "");
  // The bootstrap service lives on the seed host, port 8000, no path.
  EXPECT_EQ(s.bootstrapURL, "http://" + std::string(DEFAULT_DNS_SEED) + ":8000");
  // The built-in seed list is the same single host.
  EXPECT_EQ(kSeedsAtStart, std::vector<std::string>{std::string(DEFAULT_DNS_SEED)});
}

// Both built-in keys must be real P-256 points, written as 128 lower-case hex
// digits (X then Y); anything else would install a key that verifies nothing.
TEST(Defaults, BuiltInKeysArePointsOnP256) {
  const Settings s;
  // Two equal keys would mean that one private key could sign for both roles, so this is checked
  // before either key is looked at.
  ASSERT_NE(s.checkpointPubKey, s.gameOraclePubKey);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_NE(group, nullptr);
  for (const std::string& key : {s.checkpointPubKey, s.gameOraclePubKey}) {
    // 128 hex digits are 64 bytes, 32 for each coordinate. This stops the test on a wrong length,
    // so the loop below can take the digits in pairs.
    ASSERT_EQ(key.size(), 128u);
    for (const char c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << key;
    // 0x04 marks an uncompressed point in the standard octet encoding. With the 64 coordinate
    // bytes the buffer is 65 long, the length OpenSSL expects for this curve.
    std::vector<uint8_t> octets{0x04};
    for (size_t i = 0; i < key.size(); i += 2)
      octets.push_back(static_cast<uint8_t>(std::stoi(key.substr(i, 2), nullptr, 16)));
    EC_POINT* point = EC_POINT_new(group);
    // Decoding returns 1 only for a well-formed encoding, so a mistyped digit in a key shows up
    // here with the key in the failure message.
    EXPECT_EQ(EC_POINT_oct2point(group, point, octets.data(), octets.size(), nullptr), 1) << key;
    EXPECT_EQ(EC_POINT_is_on_curve(group, point, nullptr), 1) << key;
    EC_POINT_free(point);
  }
  EC_GROUP_free(group);
}

// Rebuilds the expected text of each entry and looks it up in the listing, then checks the order
// and finally the number of entries. The order of the rows matters: they must be sorted by flag
// name.
TEST(UsageListing, EveryFlagWithTypeHelpAndNonZeroDefault) {
  const std::string usage = Usage("prog");
  EXPECT_EQ(usage.rfind("Usage of prog:\n", 0), 0u);
  // name, type, help, default text ("" for a zero default, which is not shown)
  const struct {
    const char* name;
    const char* type;
    const char* help;
    // Three cases: a text is the default as printed, with quotes for strings; "" means no default
    // is printed; nullptr means the default is not checked in this row, as for the two keys, which
    // are compared after the loop.
    const char* shown;
  } flags[] = {
      {"bind", "string", "Cüzdan sunucusunun bağlanacağı adres (cüzdan API'sini dışarı AÇMAYIN)",
       "\"127.0.0.1\""},
      {"blockchain-port", "uint", "Blockchain sunucusu port numarası", "5001"},
      {"bootstrap", "string", "Bootstrap sunucusu URL'i", "\"http://seed.varnakchain.invalid:8000\""},
      {"checkpoint-pubkey", "string", "Checkpoint otorite AÇIK anahtarı (hex)", nullptr},
      {"data-dir", "string", "Zincir ve cüzdan dizini (boş = işletim sistemi standart konumu)", ""},
      {"dns", "bool", "DNS seed keşfini etkinleştir", "true"},
      {"dns-seeds", "string", "DNS seed sunucuları (virgülle ayrılmış)", "\"seed.varnakchain.invalid\""},
      {"game-oracle-pubkey", "string", "Oyun oracle AÇIK anahtarı (hex) — PLAY_REWARD doğrulaması",
       nullptr},
      {"metrics-bind", "string", "Prometheus metriklerinin (/metrics) dinleneceği adres:port (boş = kapalı)",
       "\"127.0.0.1:9101\""},
      {"miner", "bool", "Mining modunu aktifleştir", ""},
      {"node-bind", "string", "Blockchain API'sinin bağlanacağı adres (masaüstü: 127.0.0.1)",
       "\"0.0.0.0\""},
      {"open", "bool", "Tarayıcıda cüzdan arayüzünü aç (sunucu/geliştirme modu)", ""},
      {"peer", "string", "Blockchain peer (ip:port) [isteğe bağlı]", ""},
      {"templates", "string", "Template dizini override'ı (boş = binary'ye gömülü arayüz)", ""},
      {"version", "bool", "Sürümü ve derlendiği commit'i yaz ve çık", ""},
      {"wallet-port", "uint", "Cüzdan sunucusu port numarası", "8080"},
      {"wallet-tool", "string",
       "Tek seferlik cüzdan aracı: generate | inspect (mnemonic'i VARNAK_WALLET_MNEMONIC env'inden okur)",
       ""},
      {"whole-chain-sync", "bool",
       "Eşlerle yalnızca bütün zincir protokolünü konuş (aralık rotaları kapalı; eski düğümlerle test için)", ""},
  };
  // Zero works as a start because the header line comes before the first entry, so even that entry
  // is found at a position above 0.
  size_t last = 0;
  for (const auto& f : flags) {
    std::string entry = std::string("  -") + f.name + " " + f.type + "\n    \t" + f.help;
    // With nullptr the entry ends right after the help text, so whatever follows is accepted.
    // Otherwise the closing newline is part of the search: a default printed where none is
    // expected makes the search fail.
    if (f.shown != nullptr) {
      entry += f.shown[0] ? std::string(" (default ") + f.shown + ")\n" : "\n";
    }
    const size_t at = usage.find(entry);
    ASSERT_NE(at, std::string::npos) << entry;
    EXPECT_GT(at, last) << "flags are listed in name order: " << f.name;
    last = at;
  }
  // The key defaults are shown in full.
  EXPECT_NE(usage.find("(default \"" + Settings().checkpointPubKey + "\")"), std::string::npos);
  EXPECT_NE(usage.find("(default \"" + Settings().gameOraclePubKey + "\")"), std::string::npos);
  // Counts line starts of the form "  -". Help lines begin with four spaces and a tab, so they
  // don't match, and the first entry counts because the header ends in a newline. A flag added to
  // the program without a row above is noticed here, since the loop only searches for flags it
  // knows.
  size_t entries = 0;
  for (size_t p = usage.find("\n  -"); p != std::string::npos; p = usage.find("\n  -", p + 1)) ++entries;
  EXPECT_EQ(entries, 18u);
}

// ---------------------------------------------------------------- DNS seeds

struct SeedCase {
  // One value of the setting, the list it must leave behind and the log line it must produce.
  const char* name;
  std::string setting;
  std::vector<std::string> want;
  std::string log;  // "" when nothing may be logged
};

class DnsSeedSetting : public ::testing::TestWithParam<SeedCase> {
 protected:
  // The seed list is shared by the whole process, so each case puts the built-in host back for the
  // tests that follow.
  void TearDown() override { SetDNSSeeds({std::string(DEFAULT_DNS_SEED)}); }
};

// Starts from a list holding "previous", which tells "list kept" apart from "list replaced by
// nothing". Capturing begins after that set-up, so the comparison covers only what applying the
// setting logs.
TEST_P(DnsSeedSetting, SplitsTrimsAndLogs) {
  const SeedCase& c = GetParam();
  SetDNSSeeds({"previous"});
  ScopedLogCapture capture;
  ApplyDNSSeedsSetting(c.setting);
  EXPECT_EQ(DNSSeeds(), c.want);
  if (c.log.empty()) {
    EXPECT_TRUE(capture.Lines().empty());
  } else {
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{c.log});
  }
}

// " a , , b " splits into three parts, is trimmed to "a", "" and "b", and loses the blank one. A
// lone comma has only blank parts and so installs an empty list, whereas an empty setting changes
// nothing and logs nothing. Blanks inside a name stay: "[x y z]" in the log is the two names "x"
// and "y z".
const SeedCase kSeedCases[] = {
    {"BlanksAroundAndBlankPart", " a , , b ", {"a", "b"}, "DNS seed listesi ayarlandı: [a b]"},
    {"SingleComma", ",", {}, "DNS seed listesi ayarlandı: []"},
    {"EmptyKeepsList", "", {"previous"}, ""},
    {"OneName", "seed.example", {"seed.example"}, "DNS seed listesi ayarlandı: [seed.example]"},
    {"TabsNewlinesAndEmptyEnds", "\ta\n,,b\r\n,", {"a", "b"}, "DNS seed listesi ayarlandı: [a b]"},
    {"UnicodeSpaces", "\u00a0x\u3000,\u2003y z\u0085", {"x", "y z"},
     "DNS seed listesi ayarlandı: [x y z]"},
    {"OrderAndDuplicatesKept", "b,a,b", {"b", "a", "b"}, "DNS seed listesi ayarlandı: [b a b]"},
};

INSTANTIATE_TEST_SUITE_P(Table, DnsSeedSetting, ::testing::ValuesIn(kSeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The number of parts is the number of commas plus one, so "a,,b," with three commas gives four
// parts, the last one empty. Trimming and dropping blanks happen later, in ApplyDNSSeedsSetting.
TEST(SplitSeedList, SplitsAtEveryCommaWithoutTrimming) {
  const struct {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"a", {"a"}},
      {",", {"", ""}},
      {" a , b", {" a ", " b"}},
      {"a,,b,", {"a", "", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSeedList(c.in), c.want) << c.in;
}

// White space is matched as whole UTF-8 characters, not byte by byte. In "x\xc2\xa0" the last two
// bytes form a no-break space and go together, while a lone \xc2 or the cut-off sequence \xe2\x80
// is no complete character and must survive.
TEST(TrimSpace, KeepsInnerTextAndNonSpaceBytes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\u2028\u2029a\u202f\u205f", "a"},
      {"\u200bx", "\u200bx"},  // ZERO WIDTH SPACE is not white space
      {"\xc2", "\xc2"},        // a lone lead byte is kept
      {"x\xc2\xa0", "x"},
      {"\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Readers running beside a writer must always see one whole list.
TEST(DnsSeedList, ReadersSeeWholeLists) {
  // The lists differ in length and share no name, so a mixture of the two, or a half-written copy,
  // equals neither.
  const std::vector<std::string> one{"a.example", "b.example"};
  const std::vector<std::string> two{"c.example", "d.example", "e.example"};
  SetDNSSeeds(one);
  std::atomic<bool> torn{false};
  // The writer alternates, beginning with two at i = 0. The reader may therefore see either list
  // at any moment, and both count as correct.
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) SetDNSSeeds(i % 2 ? one : two);
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const auto seen = DNSSeeds();
      if (seen != one && seen != two) torn = true;
    }
  });
  // Both threads use the locals by reference, so they must be joined before the result is read and
  // before the test returns.
  writer.join();
  reader.join();
  EXPECT_FALSE(torn.load());
  SetDNSSeeds({std::string(DEFAULT_DNS_SEED)});
}

// ---------------------------------------------------------------- fork heights

TEST(ForkHeightEnvValue, DecimalSigned64Only) {
  // Stricter than the flag numbers: plain decimal with an optional sign. "007" is 7 rather than
  // octal, and underscores, prefixes and surrounding blanks are refused. Both ends of the signed
  // 64-bit range are accepted, and one step beyond either fails.
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"100", 100},
      {"+7", 7},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" 100", std::nullopt},
      {"100 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    // 42 is not the expected value of any row, so finding it afterwards shows that a failed parse
    // wrote nothing.
    int64_t out = 42;
    const bool ok = ParseForkHeightEnv(c.text, &out);
    // A std::string must not be built from a null pointer, so the null row gets a label of its
    // own.
    const std::string label = c.text ? c.text : "(null)";
    EXPECT_EQ(ok, c.want.has_value()) << label;
    EXPECT_EQ(out, c.want.value_or(42)) << label;  // untouched on failure
  }
}

// Values for the two variables, where nullopt means unset, with the heights and log lines that
// must result.
struct ForkEnvCase {
  const char* name;
  std::optional<std::string> game;
  std::optional<std::string> economy;
  int64_t wantGame;
  int64_t wantEconomy;
  std::vector<std::string> logs;
};

class ForkHeightEnv : public ::testing::TestWithParam<ForkEnvCase> {
 protected:
  // The heights are process-wide. Resetting before the case gives the known starting values 20000
  // and 52000; resetting after it keeps an override from reaching other tests.
  void SetUp() override { ResetForkHeightsForTest(); }
  void TearDown() override { ResetForkHeightsForTest(); }
};

// Both variables are set or removed in every case, so values from the surrounding shell cannot
// influence the result. The log is compared as a whole list: an ignored value must leave no line,
// and the game line comes before the economy line.
TEST_P(ForkHeightEnv, AppliesOnlyParsedPositiveValues) {
  const ForkEnvCase& c = GetParam();
  ScopedEnv env;
  env.Set("VARNAK_GAME_FORK_HEIGHT", c.game);
  env.Set("VARNAK_ECONOMY_FORK_HEIGHT", c.economy);
  ScopedLogCapture capture;
  ApplyForkHeightsFromEnv();
  EXPECT_EQ(gameForkHeight(), c.wantGame);
  EXPECT_EQ(economyForkHeight(), c.wantEconomy);
  EXPECT_EQ(capture.Lines(), c.logs);
}

// This and the next string must stay above kForkCases. The rows copy them during start-up, and
// objects at namespace scope in one file are initialised in the order they are defined.
const std::string kGame100 =
    "UYARI: oyun fork yüksekliği 100 olarak ayarlandı — ana ağ değeri 20000; bu ayar YALNIZCA yerel test ağı içindir";
const std::string kEconomy300 =
    "UYARI: ekonomi fork yüksekliği 300 olarak ayarlandı — ana ağ değeri 52000; bu ayar YALNIZCA yerel test ağı "
    "içindir";

// "0" and "-5" are valid numbers for ParseForkHeightEnv but are not positive, so the built-in
// heights stay. The variables are handled independently: "1e2" is refused for the game height
// while 300 still takes effect for the economy height.
const ForkEnvCase kForkCases[] = {
    {"Unset", std::nullopt, std::nullopt, 20000, 52000, {}},
    {"Empty", "", "", 20000, 52000, {}},
    {"Zero", "0", std::nullopt, 20000, 52000, {}},
    {"Negative", "-5", "-1", 20000, 52000, {}},
    {"NotANumber", "abc", "12x", 20000, 52000, {}},
    {"GameOnly", "100", std::nullopt, 100, 52000, {kGame100}},
    {"Both", "100", "300", 100, 300, {kGame100, kEconomy300}},
    {"EconomyOnlyWithBadGame", "1e2", "300", 20000, 300, {kEconomy300}},
};

INSTANTIATE_TEST_SUITE_P(Table, ForkHeightEnv, ::testing::ValuesIn(kForkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- data directory

struct DataDirCase {
  // The explicit setting, the two variables it competes with (nullopt means unset) and the
  // directory expected from them.
  const char* name;
  std::string dataDir;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string want;
};

class DataDir : public ::testing::TestWithParam<DataDirCase> {};

// Checks the order of precedence: an explicit directory, then XDG_CONFIG_HOME, then HOME with
// ".config", and last the relative "data". Both variables are controlled by the case, so the
// result does not depend on the account running the tests.
TEST_P(DataDir, Resolves) {
  const DataDirCase& c = GetParam();
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", c.xdg);
  env.Set("HOME", c.home);
  Settings s;
  s.dataDir = c.dataDir;
  EXPECT_EQ(resolveDataDir(s), c.want);
}

// An explicit directory comes back exactly as given, with ".." and the trailing slash kept, while
// paths built from the environment are cleaned. An empty XDG_CONFIG_HOME counts as unset and falls
// through to HOME. A relative one does not: "cfg" leads straight to "data" although HOME is
// usable.
const DataDirCase kDataDirCases[] = {
    {"ExplicitRelativeUnchanged", "chain/../x", "/cfg", "/home/u", "chain/../x"},
    {"ExplicitAbsoluteUnchanged", "/srv/varnak/", "/cfg", "/home/u", "/srv/varnak/"},
    {"Xdg", "", "/cfg", "/home/u", "/cfg/VarnakChain"},
    {"XdgCleaned", "", "/cfg//sub/./", "/home/u", "/cfg/sub/VarnakChain"},
    {"XdgRelativeIsUnknown", "", "cfg", "/home/u", "data"},
    {"HomeWhenXdgUnset", "", std::nullopt, "/home/u", "/home/u/.config/VarnakChain"},
    {"HomeWhenXdgEmpty", "", "", "/home/u/", "/home/u/.config/VarnakChain"},
    {"NoHome", "", std::nullopt, std::nullopt, "data"},
    {"EmptyHome", "", "", "", "data"},
};

INSTANTIATE_TEST_SUITE_P(Table, DataDir, ::testing::ValuesIn(kDataDirCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Works on the text alone; none of these paths needs to exist. In "a/../.." the first ".." cancels
// "a" and the second has nothing left to cancel, so ".." remains. At the root there is no parent,
// so "/../a" becomes "/a". An empty result is written as ".".
TEST(CleanFilesystemPath, LexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},        {"a//b", "a/b"},   {"/a/./b/", "/a/b"}, {"a/../..", ".."},
      {"/../a", "/a"},  {"a/b/../c", "a/c"}, {"/", "/"},        {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFilesystemPath(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------- the executable

struct ProcessResult {
  // Stays -1 as well when the pipe or the fork fails.
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string err;
};

// Runs the built executable with the given arguments and extra environment
// (nullopt removes a variable); standard input is empty, standard output is
// dropped. Only flag handling and the wallet-tool branch are run this way:
// none of these invocations starts a node.
ProcessResult RunBinary(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& envChanges = {}) {
  // The strings own the bytes and envp only points into them. The vector must be complete before
  // the pointers are taken, because growing it may move the strings.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // Skips variables the caller changes, so no name appears twice, and everything starting with
    // "VARNAK_", so settings in the developer's shell do not reach the child. Such a variable gets
    // through only if envChanges names it, as it is added back below.
    if (envChanges.count(key) || key.rfind("VARNAK_", 0) == 0) continue;
    envStore.push_back(entry);
  }
  for (const auto& [k, v] : envChanges)
    if (v) envStore.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The path serves as the file to execute and as argv[0]. The usage header is expected to show
  // it, which is why the cases search for "Usage of " followed by VARNAK_BINARY.
  std::vector<std::string> argStore{VARNAK_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  // execve finds the end of both arrays by their null entry, so each needs one.
  argv.push_back(nullptr);

  ProcessResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  // All strings and arrays are built before this point. If other threads exist, the child may call
  // only async-signal-safe functions until execve, which rules out allocating memory there.
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffered output copied from
    // the test process. 127 is the status shells use for a command that cannot be run, and
    // WalletToolRun tests for it.
    _exit(127);
  }
  // The parent must drop its copy of the write end. While it is open, read never reports end of
  // file, and each run would wait out the full timeout.
  close(fds[1]);
  char buf[4096];
  // Bounded: at most 1 MiB of output and 30 seconds without any.
  while (result.err.size() < (1u << 20)) {
    pollfd p{fds[0], POLLIN, 0};
    // Zero means 30 seconds passed in silence and a negative value means poll failed. The child is
    // killed in both cases so that waitpid below cannot block for ever; a killed child has not
    // exited normally, so status stays -1.
    if (poll(&p, 1, 30000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.err.append(buf, static_cast<size_t>(n));
  }
  // Closed before waiting: a child still writing after the size limit then gets a broken pipe
  // instead of blocking on a full one while the parent waits for it.
  close(fds[0]);
  int wstatus = 0;
  // Waiting also reaps the child, so no zombie is left behind.
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// Arguments for one run, the exit status, and pieces of text that must appear in the error output.
struct ProcessCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> present;
};

class Executable : public ::testing::TestWithParam<ProcessCase> {};

// Wrong flags must end with status 2 and a help request with 0, and both must print the usage
// listing to standard error, the only stream RunBinary collects.
TEST_P(Executable, FlagHandlingExitStatus) {
  const ProcessCase& c = GetParam();
  const ProcessResult r = RunBinary(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto& s : c.present) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  // The usage listing names every flag.
  for (const char* flag : {"-wallet-port uint", "-dns bool", "-wallet-tool string", "-game-oracle-pubkey string"})
    EXPECT_NE(r.err.find(flag), std::string::npos) << flag;
}

// The first row joins the error and the usage header in one string, so nothing may be printed
// between them. In the last row --help comes before the unknown flag and decides the outcome,
// hence status 0.
const ProcessCase kProcessCases[] = {
    {"UnknownFlag", {"-nosuch", "-miner"}, 2,
     {"flag provided but not defined: -nosuch\nUsage of " VARNAK_BINARY ":\n"}},
    {"BadValue", {"-wallet-port", "eighty"}, 2, {"invalid value \"eighty\" for flag -wallet-port: parse error\n"}},
    {"MissingValue", {"--data-dir"}, 2, {"flag needs an argument: -data-dir\n"}},
    {"ShortHelp", {"-h"}, 0, {"Usage of " VARNAK_BINARY ":\n"}},
    {"LongHelp", {"--help", "-nosuch"}, 0, {"Usage of " VARNAK_BINARY ":\n"}},
};

INSTANTIATE_TEST_SUITE_P(Table, Executable, ::testing::ValuesIn(kProcessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With -wallet-tool set nothing of the node start-up runs: no seed list, no
// fork override, no data directory, even with -miner and the overrides set.
TEST(WalletToolRun, SkipsNodeStartup) {
  // Each input would leave a trace if start-up ran: a height of 100 or 300 logs a line with "fork
  // yüksekliği", and "a,b" logs one with "DNS seed listesi". The absence of those texts therefore
  // shows that the steps were skipped.
  const ProcessResult r = RunBinary({"-wallet-tool", "inspect", "-miner", "-dns-seeds", "a,b"},
                                    {{"VARNAK_GAME_FORK_HEIGHT", "100"},
                                     {"VARNAK_ECONOMY_FORK_HEIGHT", "300"},
                                     {"XDG_CONFIG_HOME", "/nonexistent-varnak-test"}});
  // The tool's own exit status is not fixed here. It only has to end by itself, without a signal
  // or timeout, and not with the 127 of a failed execve.
  ASSERT_NE(r.status, -1) << r.err;
  EXPECT_NE(r.status, 127) << "the executable did not start";
  for (const char* absent : {"fork yüksekliği", "DNS seed listesi", "Veri dizini", "Usage of"})
    EXPECT_EQ(r.err.find(absent), std::string::npos) << absent << "\n" << r.err;
}

}  // namespace
}  // namespace varnak
