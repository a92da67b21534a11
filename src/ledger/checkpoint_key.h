// The checkpoint authority's private key, loaded from a file that only its
// owner can read. The key never passes through the command line or a log.
#pragma once

#include <optional>
#include <string>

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

}  // namespace varnak
