// Checkpoints: an authority's signed statement that the block at a height has
// a given hash. A node refuses any candidate chain that lacks that block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/status.h"
#include "crypto/keys.h"

namespace varnak {

constexpr int64_t CHECKPOINT_INTERVAL = 10;

struct Checkpoint {
  int64_t Height = 0;
  std::string BlockHash;
  std::string Signature;

  void WriteJSON(JsonWriter& w) const;
  std::string MarshalJSON() const;
  Status ReadJSON(JsonCursor& c);
  Status UnmarshalJSON(std::string_view json, bool allow_trailing = true);
  // True only for a present key and a well-formed record whose signature
  // verifies over checkpointDigest(Height, BlockHash).
  bool Verify(const std::optional<PublicKey>& pub) const;
};

// SHA-256 of "varnakchain-checkpoint:<height>:<hash text>".
Hash32 checkpointDigest(int64_t height, std::string_view blockHash);
std::optional<Checkpoint> SignCheckpoint(const PrivateKey& priv, int64_t height, std::string_view blockHash,
                                         std::string* error = nullptr);

}  // namespace varnak
