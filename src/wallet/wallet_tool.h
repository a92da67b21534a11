// The one-shot wallet tool: "generate" prints a new mnemonic with its address,
// "inspect" shows the address of the mnemonic in VARNAK_WALLET_MNEMONIC.
#pragma once

#include <cstdio>
#include <string>

namespace varnak {

// Runs the tool and returns the process exit status (0, 2 or 3).
int RunWalletTool(const std::string& mode);

// The same with the output line and the error line written to the given
// streams instead of standard output and standard error.
int RunWalletTool(const std::string& mode, std::FILE* out, std::FILE* err);

}  // namespace varnak
