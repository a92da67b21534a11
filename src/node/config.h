// The node's whole configuration: seventeen command-line flags and the
// fork-height overrides from the environment. There is no configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/dns_seeds.h"

namespace varnak {

// The default bootstrap service: plain HTTP on the seed host (DEFAULT_DNS_SEED), port 8000, no path.
inline constexpr std::string_view DEFAULT_BOOTSTRAP_URL = "http://seed.varnakchain.invalid:8000";

// Built-in public keys (X then Y, 64 lower-case hex digits each) of the
// checkpoint authority and of the game oracle.
inline constexpr std::string_view DEFAULT_CHECKPOINT_PUBKEY =
    "a0fdf5b701095f1446f59c1db28cd13336065fdcddf1d99ecddd66724c06dfdc"
    "9e67a575759125a4194625a4ca97cdc7359f9d3c36c865449b4369e8b4a5a8c1";
inline constexpr std::string_view DEFAULT_GAME_ORACLE_PUBKEY =
    "d5774bab17e43a938364ca0c026109b02f6292e3d3866f33b3b398de1a41312f"
    "752c40c6230fbdcd6985ec8e05148b654523affbec3d93f13ce445a1229afb72";

// Where the metrics listener binds by default: loopback only, so nothing of
// the node's internals is on the public API port.
inline constexpr std::string_view DEFAULT_METRICS_BIND = "127.0.0.1:9101";

// One value per flag, set by ParseFlags before anything else runs and only
// read afterwards. The defaults here are the flags' defaults.
struct Settings {
  uint64_t walletPort = 8080;        // -wallet-port
  uint64_t blockchainPort = 5001;    // -blockchain-port
  std::string blockchainPeer;        // -peer
  bool minerMode = false;            // -miner
  bool openBrowser = false;          // -open
  std::string dnsSeeds{DEFAULT_DNS_SEED};  // -dns-seeds
  std::string templatesDir;          // -templates
  std::string dataDir;               // -data-dir
  std::string walletBind = "127.0.0.1";  // -bind
  std::string nodeBind = "0.0.0.0";      // -node-bind
  std::string bootstrapURL{DEFAULT_BOOTSTRAP_URL};  // -bootstrap
  bool useDNS = true;                // -dns
  std::string checkpointPubKey{DEFAULT_CHECKPOINT_PUBKEY};  // -checkpoint-pubkey
  std::string gameOraclePubKey{DEFAULT_GAME_ORACLE_PUBKEY};  // -game-oracle-pubkey
  std::string walletTool;            // -wallet-tool
  bool wholeChainSync = false;       // -whole-chain-sync
  std::string metricsBind{DEFAULT_METRICS_BIND};  // -metrics-bind
  bool showVersion = false;          // -version
};

enum class ParseResult {
  kOk,     // settings filled; the remaining arguments are ignored
  kHelp,   // -h or -help: print Usage() and end with status 0
  kError,  // *error says why: print it and Usage() and end with status 2
};

// Parses argv[1..argc) into *settings, which should hold the defaults.
// A flag is "-name" or "--name"; text and number flags take their value as the
// next argument or joined as "-name=value"; a boolean flag is true by its name
// alone and takes a value only joined ("-dns=false"). Parsing stops at the first
// argument that is not a flag ("-" counts as one) or after a lone "--".
// Unsigned values read like integer literals: decimal, 0x/0o/0b prefixes, a
// leading 0 for octal, "_" between digits.
ParseResult ParseFlags(int argc, const char* const* argv, Settings* settings, std::string* error);

// The listing of every flag, sorted by name, with its type, help text and its
// default when that is not the zero value.
std::string Usage(std::string_view program = "varnakchain");

// An unsigned value of a flag: decimal, or with a 0x/0o/0b prefix or leading 0;
// "_" only between digits (a prefix counts as a digit). Fills *error with
// "parse error" or "value out of range" on failure.
std::optional<uint64_t> ParseUnsignedFlagValue(std::string_view text, std::string* error = nullptr);

// A boolean flag value: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBoolFlagValue(std::string_view text);

// Ports are unsigned 64-bit on the command line and keep only their low
// 16 bits, without a range check, once the node takes them (70000 -> 4464).
inline uint16_t NarrowPort(uint64_t port) { return static_cast<uint16_t>(port & 0xFFFF); }

// The data directory: dataDir when set (relative paths stay relative);
// otherwise the user's configuration directory ($XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config) joined with "VarnakChain"; "data" when
// neither can be told. Only computes the path.
std::string resolveDataDir(const Settings& settings);

// Go-style lexical path cleaning: repeated slashes, "." and inner ".." removed.
std::string CleanFilesystemPath(std::string_view path);

// A decimal signed 64-bit integer: optional sign, then digits only. False for
// null, empty or anything else; *out is left alone then.
bool ParseForkHeightEnv(const char* value, int64_t* out);

// Reads VARNAK_GAME_FORK_HEIGHT and VARNAK_ECONOMY_FORK_HEIGHT and hands each
// value that parses to its ledger setter (which ignores values below 1).
void ApplyForkHeightsFromEnv();

// The dns-seeds value split at every comma, nothing trimmed ("," gives two
// empty parts).
std::vector<std::string> SplitSeedList(std::string_view value);

// Start-up's use of the dns-seeds setting: a non-empty value, split at commas,
// replaces the seed list (SetDNSSeeds trims and drops empty parts); an empty
// value keeps the built-in list and logs nothing.
void ApplyDNSSeedsSetting(std::string_view dnsSeeds);

}  // namespace varnak
