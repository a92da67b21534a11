// varnak-genchain: writes a valid chain file of N blocks for benchmarks and
// scale tests. See Usage below.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "node/config.h"
#include "tools/genchain.h"

namespace {

// Turns command-line flags into generator options, writes the chain to a temporary file beside the
// target, renames it into place once writing and closing have succeeded, and prints a JSON
// summary. Fork heights are taken from the environment first, because the generator's limit on the
// block count depends on them. The exit status is 0 for success or help, 1 when generating or
// handling the file fails, and 2 for a command-line mistake. Payment value, fee and timestamps
// have no flag and keep their defaults.
constexpr const char* kUsage =
    R"(Usage: varnak-genchain -blocks N -out FILE [options]

Writes a valid chain file of N blocks (the genesis block included) in the form
the node saves and loads: real previous-hash links, a block reward in every
block, signed payments, every proof at difficulty 1. Prints one JSON line with
the miner's and the payee's addresses, their balances, the number of payments,
the file's size and the seconds taken.

Options:
  -blocks N              blocks in the chain, genesis included (default 1000)
  -out FILE              the chain file to write (written to FILE.tmp, then renamed)
  -payment-every K       a block of payments every K blocks; 0: none (default 10)
  -payments-per-block M  signed payments in each such block (default 1)
  -seed TEXT             keys derive from it: same seed, same addresses (default varnak-genchain)
  -h, -help              this text

Fork settings: every block lies below the economy fork, whose rules (compact
targets, timestamps checked against the clock) the generator does not follow.
A chain of more than 52000 blocks therefore needs the economy fork moved above
its tip, for the generator and for every node that loads or validates it:
  VARNAK_ECONOMY_FORK_HEIGHT=N (or higher)
The game fork (VARNAK_GAME_FORK_HEIGHT, 20000 on the main network) changes the
reward split; the generator reads the same variable, so give the node the same
value. To serve the file, copy it into a node's data directory as
blockchain_<port>.json, e.g.:
  VARNAK_ECONOMY_FORK_HEIGHT=1000000 varnak-genchain -blocks 1000000 -out c.json
  cp c.json DIR/blockchain_5001.json
  VARNAK_ECONOMY_FORK_HEIGHT=1000000 varnakchain -data-dir DIR -blockchain-port 5001 ...
)";

// Returns the exit status for main to pass on. The text goes to standard error, which keeps
// standard output for the JSON line.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "varnak-genchain: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// Accepts zero and positive decimal numbers, and leaves *out unchanged on failure.
bool ParseCount(const char* text, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise look like
  // a new one.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // "12x" fails because end stops at the x, and "-5" fails on its sign.
  if (errno != 0 || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  varnak::ApplyForkHeightsFromEnv();
  varnak::genchain::Options options;
  std::string outPath;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    while (arg.starts_with("-")) arg.remove_prefix(1);
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so -seed=a=b gives the seed "a=b".
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // Tested before a value is demanded, so -h works as the last argument.
    if (arg == "h" || arg == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!hasValue) {
      if (i + 1 >= argc) return UsageError("flag needs a value: -" + std::string(arg));
      // The next argument is taken as it stands, even if it starts with a dash, and the extra step
      // keeps the loop from reading it as a flag.
      value = argv[++i];
    }
    // Stays null for the text flags, which skips the number parsing below.
    int64_t* count = nullptr;
    if (arg == "blocks") count = &options.blocks;
    else if (arg == "payment-every") count = &options.paymentEvery;
    else if (arg == "payments-per-block") count = &options.paymentsPerBlock;
    else if (arg == "out") outPath = value;
    else if (arg == "seed") options.seed = value;
    else return UsageError("flag provided but not defined: -" + std::string(arg));
    if (count && !ParseCount(value.c_str(), count)) return UsageError("invalid value \"" + value + "\" for -" + std::string(arg));
  }
  if (outPath.empty()) return UsageError("-out is required");

  const auto started = std::chrono::steady_clock::now();
  // Being in the target's directory, the temporary file can be renamed without crossing file
  // systems, and an existing target stays untouched until then.
  const std::string tmpPath = outPath + ".tmp";
  std::FILE* f = std::fopen(tmpPath.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "varnak-genchain: cannot create %s: %s\n", tmpPath.c_str(), std::strerror(errno));
    return 1;
  }
  varnak::genchain::Summary summary;
  varnak::Status st = varnak::genchain::WriteChainFile(options, f, &summary);
  // fclose writes out the last buffered bytes, so its failure means an incomplete file. It runs
  // even after an earlier error, whose message is kept.
  if (std::fclose(f) != 0 && st) st = varnak::Status::Error("closing the chain file failed");
  std::error_code ec;
  if (st) {
    std::filesystem::rename(tmpPath, outPath, ec);
    if (ec) st = varnak::Status::Error("renaming " + tmpPath + ": " + ec.message());
  }
  if (!st) {
    // The result in ec is ignored, so a failed removal does not hide the error already held in st.
    std::filesystem::remove(tmpPath, ec);
    std::fprintf(stderr, "varnak-genchain: %s\n", st.message().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  varnak::JsonWriter w;
  w.BeginObject()
      .Key("blocks").Int(options.blocks)
      .Key("payments").Int(summary.payments)
      .Key("miner").String(summary.minerAddress)
      .Key("miner_balance").Int(summary.minerBalance)
      .Key("payee").String(summary.payeeAddress)
      .Key("payee_balance").Int(summary.payeeBalance)
      .Key("bytes").Int(summary.bytes)
      .Key("milliseconds").Int(static_cast<int64_t>(seconds * 1000))
      .EndObject();
  std::printf("%s\n", w.Take().c_str());
  return 0;
}
