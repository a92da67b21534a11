// The block record, its JSON form and its hash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bulk_arena.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/status.h"
#include "crypto/hash.h"
#include "ledger/transaction.h"

namespace varnak {

class Block {
 public:
  Block() = default;
  // Timestamp now; the other fields from the arguments. A null transaction
  // list (hasTransactions false) is written null; an empty one as [].
  static std::shared_ptr<Block> NewBlock(int64_t nonce, const Hash32& previousHash,
                                         std::vector<TransactionPtr> transactions, bool hasTransactions,
                                         int64_t difficulty, int64_t miningTime);

  int64_t Timestamp() const { return timestamp; }
  int64_t Nonce() const { return nonce; }
  const Hash32& PreviousHash() const { return previousHash; }
  const std::vector<TransactionPtr>& Transactions() const { return transactions; }
  bool HasTransactions() const { return hasTransactions; }
  int64_t Difficulty() const { return difficulty; }
  int64_t MiningTime() const { return miningTime; }

  std::string MarshalJSON() const;
  void WriteJSON(JsonWriter& w) const;
  // The same, and for each transaction the offsets in w's text of its
  // encoding's first byte and just past its last (the bytes its own
  // MarshalJSON gives, so that their SHA-256 is its hash).
  void WriteJSON(JsonWriter& w, std::vector<std::pair<size_t, size_t>>* transactionSpans) const;
  Status UnmarshalJSON(std::string_view json);
  // Reads the next value of the cursor (a list entry of a chain).
  Status ReadJSON(JsonCursor& c);
  // What a reading into a fresh block learns of the bytes it read.
  struct ReadProof {
    // The bytes read are the bytes MarshalJSON gives for the block. False
    // may also be a spelling the reading does not prove; compare then.
    bool exact = true;
    // When exact: each transaction's bytes, as offsets from the block's
    // first byte, as WriteJSON gives them.
    std::vector<std::pair<size_t, size_t>> spans;
  };
  // Blocks read by the million may have their records made in an arena.
  Status ReadJSON(JsonCursor& c, ReadProof* proof, BulkArena* arena = nullptr);
  Hash32 Hash() const;
  std::string HashStr() const;

  int64_t timestamp = 0;
  int64_t nonce = 0;
  Hash32 previousHash{};
  // Absent (null) and empty are different values with different hashes.
  std::vector<TransactionPtr> transactions;
  bool hasTransactions = false;
  int64_t difficulty = 0;
  int64_t miningTime = 0;

 private:
  // Reads by the general rules (any spelling of the JSON).
  Status readGeneral(JsonCursor& c);
};

using BlockPtr = std::shared_ptr<Block>;
using ChainList = std::vector<BlockPtr>;

// The hash of the all-zero block: every genesis block's previous hash.
const Hash32& ZeroBlockHash();

}  // namespace varnak
