// varnak-cli: the command-line wallet, game client and oracle signer. It reads
// the node API, and builds, signs and posts transactions itself with the
// project's own signing payload, amounts and rules, so what it sends is byte
// for byte what the node expects.
#pragma once

#include <cstdio>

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

}  // namespace varnak::cli
