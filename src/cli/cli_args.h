// The command line of varnak-cli: options may stand before, between or after
// the command words; "-name" and "--name" are the same option; a value follows
// as the next argument or joined with "="; a boolean option takes a value only
// joined ("--json=false"); a lone "--" makes every later argument a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace varnak::cli {

// Where the node's API is when --node is not given.
inline constexpr const char* DEFAULT_NODE_URL = "http://127.0.0.1:5001";

// Environment variables the client reads; secrets never come from arguments.
inline constexpr const char* NODE_TOKEN_ENV = "VARNAK_NODE_TOKEN";
inline constexpr const char* NODE_TOKEN_HEADER = "X-Varnak-Node-Token";

struct CliOptions {
  std::string nodeUrl = DEFAULT_NODE_URL;       // --node
  bool json = false;                            // --json
  bool help = false;                            // --help, -h
  bool version = false;                         // --version
  std::optional<std::string> keyFile;           // --key-file: the wallet key instead of the mnemonic
  std::optional<std::string> oracleKeyFile;     // --oracle-key-file: the game oracle's key
  std::optional<uint32_t> account;              // --account: HD account of the sending address
  std::optional<uint32_t> index;                // --index: HD address index of the sending address
  std::optional<std::string> fee;               // --fee: VARNAK text
  std::optional<std::string> payload;           // --payload: free text of a play reward
};

struct CliInvocation {
  CliOptions options;
  // The command and its operands, in order ("send", TO, AMOUNT).
  std::vector<std::string> words;
};

// Fails with a message naming the option on an unknown option, a missing or
// malformed value, or an option given twice.
Status ParseCliArgs(int argc, const char* const* argv, CliInvocation* out);

}  // namespace varnak::cli
