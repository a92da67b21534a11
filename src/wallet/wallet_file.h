// The node's own wallet: taken from VARNAK_WALLET_MNEMONIC when that is set,
// otherwise from "standalone_wallet.json" in the data directory, which is
// created with a new wallet on the first start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "wallet/hd_wallet.h"

namespace varnak {

inline constexpr char WALLET_FILE_NAME[] = "standalone_wallet.json";
inline constexpr char WALLET_MNEMONIC_ENV[] = "VARNAK_WALLET_MNEMONIC";

// Loads or creates the node's wallet; the passphrase is always empty.
//  - VARNAK_WALLET_MNEMONIC not empty (blanks count as set): normalised and
//    validated; the wallet file is neither read nor written.
//  - else a readable wallet file holding a JSON object with a non-empty
//    "mnemonic" text: that text, used unchanged (neither normalised nor
//    validated). A file that group or others may access is first narrowed to
//    owner-only, with a warning.
//  - else, when there is no wallet file, a new wallet, written to the file.
// The file path runs under an exclusive lock on the directory, so nodes
// started together on one directory share the first one's wallet; temporary
// wallet files left by a start that died are removed under it.
// Returns nullopt, after logging why, when the process has to stop with
// status 1: an invalid mnemonic in the environment, a wallet file that exists
// but cannot be used, or a new wallet that cannot be written (a wallet kept
// only in memory would lose its rewards at the next start). An unusable file
// is left exactly as it is, never overwritten or moved, so no mnemonic is ever
// lost; the operator repairs or removes it.
std::optional<HDWallet> loadOrCreateHDWallet(const std::string& dir);

// The JSON text with one member or element per line, indented by the given
// text per level, and ": " after each key, with no line break at the end. The
// input is canonical compact JSON; strings (escapes included) are copied
// unchanged.
std::string IndentJson(std::string_view compact, std::string_view indent = "  ");

}  // namespace varnak
