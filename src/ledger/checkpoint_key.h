// The checkpoint authority's private key (and any other signing key kept the
// same way), loaded from a file that only its owner can read. The key never passes through the command line or a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "crypto/keys.h"

namespace varnak {

// Environment variable naming the key file of a checkpoint authority.
inline constexpr const char* CHECKPOINT_KEY_FILE_ENV = "VARNAK_CHECKPOINT_KEY_FILE";

// Reads the key file: one private-key text (hexadecimal scalar, surrounding
// white space ignored). Refuses a file that group or others may read or write,
// one that is not a regular file, and a text that is not a valid P-256 scalar.
// Error messages name the file, never its content.
std::optional<PrivateKey> LoadCheckpointKeyFile(const std::string& path, Status* error);

// The same rules for any signing key kept in a file of its own (the command-
// line client's wallet and game-oracle keys). what names the file in the
// error ("checkpoint anahtar dosyası" for the checkpoint key).
std::optional<PrivateKey> LoadOwnerOnlyKeyFile(const std::string& path, std::string_view what, Status* error);

}  // namespace varnak
