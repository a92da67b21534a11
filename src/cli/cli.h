// varnak-cli: the command-line wallet, game client and oracle signer. It reads
// the node API, and builds, signs and posts transactions itself with the
// project's own signing payload, amounts and rules, so what it sends is byte
// for byte what the node expects.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_args.h"
#include "cli/tx_builder.h"

namespace varnak::cli {

// Process exit statuses.
inline constexpr int EXIT_OK = 0;
// The node refused (its answer is shown), or the client refused locally what
// the node would refuse (the rule is shown).
inline constexpr int EXIT_REFUSED = 1;
// The command line or the key setup is wrong; nothing was sent.
inline constexpr int EXIT_USAGE = 2;
// The node could not be reached.
inline constexpr int EXIT_UNREACHABLE = 3;

// Runs one command. Results go to out, messages and errors to err. Reads the
// mnemonic and the node token from the environment.
int RunCli(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// -- the command table ---------------------------------------------------------
//
// Every command is one entry of the table in cli.cpp (kCommands), next to the
// functions that carry them out: RunCli finds a command there, checks its
// number of operands, prints its help and runs its handler; "help" lists the
// entries in the table's order.

struct Context;  // what a handler is given: the options, operands and output streams
struct Outcome;  // what it gives back: the exit status and, on failure, the message
class NodeApi;   // the node's API at --node

// What a command runs, in one of three forms:
struct Handler {
  // works without the node (keys, offline signing, the wallet tool);
  using Local = Outcome (*)(const Context&);
  // asks the node at --node, which is checked (a bad URL is a usage error)
  // before the handler runs;
  using OnNode = Outcome (*)(const Context&, const NodeApi&);
  // sends a transaction: builds it from the operands and options; it is then
  // checked against the node, signed and posted, or only signed by "sign".
  using Builds = BuildResult (*)(const std::vector<std::string>& operands, const CliOptions&);

  constexpr Handler(Local f) : local(f) {}
  constexpr Handler(OnNode f) : onNode(f) {}
  constexpr Handler(Builds f) : builds(f) {}

  Local local = nullptr;
  OnNode onNode = nullptr;
  Builds builds = nullptr;
};

struct Command {
  std::string_view name;
  std::string_view usage;    // its operands as help shows them, after the name
  std::string_view summary;  // help's line under the usage
  // Outside these, RunCli refuses with "wrong number of arguments" and the
  // command's usage, before the handler runs.
  size_t minArgs;
  size_t maxArgs;
  Handler handler;

  // Sending commands can be signed offline with "sign".
  bool sends() const { return handler.builds != nullptr; }
};

// The table, in the order help lists it.
std::span<const Command> Commands();

}  // namespace varnak::cli
