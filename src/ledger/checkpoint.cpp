/*
 * Encodes, signs and checks checkpoint records. Signing and verification both hash the height and
 * block hash through checkpointDigest, so a change to its text format makes every existing
 * signature fail. The JSON methods wrap a writer and a reader that use the same three keys.
 */
#include "ledger/checkpoint.h"

#include <fmt/format.h>

namespace varnak {

void Checkpoint::WriteJSON(JsonWriter& w) const {
  w.BeginObject().Key("height").Int(Height).Key("block_hash").String(BlockHash).Key("signature").String(Signature)
      .EndObject();
}

std::string Checkpoint::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Status Checkpoint::ReadJSON(JsonCursor& c) {
  return FieldReader("Checkpoint")
      .Int("height", &Height)
      .String("block_hash", &BlockHash)
      .String("signature", &Signature)
      .Read(c);
}

Status Checkpoint::UnmarshalJSON(std::string_view json, bool allow_trailing) {
  return DecodeJson(json, allow_trailing, [this](JsonCursor& c) { return ReadJSON(c); });
}

Hash32 checkpointDigest(int64_t height, std::string_view blockHash) {
  // Height 120 with hash "ab" gives the text "varnakchain-checkpoint:120:ab".
  return Sha256(fmt::format("varnakchain-checkpoint:{}:{}", height, blockHash));
}

std::optional<Checkpoint> SignCheckpoint(const PrivateKey& priv, int64_t height, std::string_view blockHash,
                                         std::string* error) {
  auto sig = Sign(priv, checkpointDigest(height, blockHash));
  if (!sig) {
    if (error) *error = "ecdsa: imzalama başarısız";
    return std::nullopt;
  }
  Checkpoint cp;
  cp.Height = height;
  cp.BlockHash = std::string(blockHash);
  cp.Signature = sig->String();
  return cp;
}

bool Checkpoint::Verify(const std::optional<PublicKey>& pub) const {
  // The lengths are checked before the signature text is parsed; an absent key also ends here, so
  // *pub below is never empty.
  if (!pub || Height < 0 || BlockHash.size() != 64 || Signature.size() != 128) return false;
  // The qualifier is needed: inside the class, plain Verify names this member.
  return varnak::Verify(*pub, checkpointDigest(Height, BlockHash), SignatureFromString(Signature));
}

}  // namespace varnak
