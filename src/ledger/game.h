// Land plots and items: the fixed values of the game, the payloads of its four
// transaction kinds, the pool scans for waiting land and item operations, and
// the game state derived from the chain with its queries. Everything here is
// pure or a plain value type: the ledger owns one GameState under its lock and
// calls these functions while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "ledger/block.h"
#include "ledger/h3.h"
#include "ledger/transaction.h"

namespace varnak {

// The H3 resolution of every land plot.
constexpr int H3_CLAIM_RESOLUTION = 9;
// Value of a land claim, paid to the burn address: 1 VARNAK.
constexpr int64_t CLAIM_FEE = 100'000'000;
// Value of an item mint, paid to the burn address: 0.25 VARNAK.
constexpr int64_t MINT_FEE = 25'000'000;
// Longest item kind, in bytes.
constexpr size_t MAX_ITEM_KIND_LEN = 32;
// Longest payload of any transaction, in bytes.
constexpr size_t MAX_PAYLOAD_BYTES = 256;
// The valid address whose 20-byte hash is all zero bytes; no key derives it in
// practice. Receives claim and mint fees.
inline constexpr std::string_view BURN_ADDRESS = "1111111111111111111114oLvT2";

// Transaction types of the game.
inline constexpr std::string_view TX_TYPE_CLAIM_HEX = "claim_hex";
inline constexpr std::string_view TX_TYPE_TRANSFER_HEX = "transfer_hex";
inline constexpr std::string_view TX_TYPE_MINT_ITEM = "mint_item";
inline constexpr std::string_view TX_TYPE_TRANSFER_ITEM = "transfer_item";

// 1 to 32 bytes, each "a"-"z", "0"-"9" or "_".
bool isValidItemKind(std::string_view kind);
// Exactly 64 characters, each "0"-"9" or "a"-"f": an item id in its written
// (lower-case) form.
bool isHex64(std::string_view text);

// Payload parsers. Each requires 1 to MAX_PAYLOAD_BYTES bytes and one JSON
// object (keys matched regardless of letter case, unknown keys ignored, a later
// duplicate wins, a wrong JSON type fails the payload, the literal null reads
// as an empty object, nothing may follow the value). The result is the text
// unchanged, or nullopt.
// {"h3": cell}: the cell must be a valid H3 cell at H3_CLAIM_RESOLUTION.
std::optional<std::string> parseLandPayload(std::string_view payload);
// {"kind": kind}: the kind must satisfy isValidItemKind.
std::optional<std::string> parseItemMintPayload(std::string_view payload);
// {"item": id}: the id must satisfy isHex64.
std::optional<std::string> parseItemTransferPayload(std::string_view payload);

// Pool scans (the ledger passes its pool while holding its lock).
// True when the pool holds a claim or land transfer whose payload parses and
// names exactly this cell text.
bool pendingLandOp(std::span<const TransactionPtr> pool, std::string_view cell);
// True when the pool holds an item transfer whose payload parses and names
// exactly this item id. Mints do not count.
bool pendingItemOp(std::span<const TransactionPtr> pool, std::string_view id);
// Sum of the values of the pool's play rewards, saturating at the int64
// maximum (a sum that large can never fit a budget).
int64_t pendingPlayRewards(std::span<const TransactionPtr> pool);

// Query records of the node API; keys in this order.
struct LandRecord {
  std::string H3;        // "h3"
  std::string Owner;     // "owner"
  bool Capital = false;  // "capital": the plot is its owner's capital

  void WriteJSON(JsonWriter& w) const;
  std::string MarshalJSON() const;
  bool operator==(const LandRecord&) const = default;
};

struct ItemRecord {
  std::string ID;      // "id": hash text of the mint transaction
  std::string Kind;    // "kind"
  std::string Owner;   // "owner"
  std::string Minter;  // "minter"

  void WriteJSON(JsonWriter& w) const;
  std::string MarshalJSON() const;
  bool operator==(const ItemRecord&) const = default;
};

// The game state: always the result of applying the chain block by block
// from the genesis block. Cell texts and item ids are used exactly as written,
// so the same H3 cell in upper case is a different plot. The maps are ordered,
// so query answers come in key order.
struct GameState {
  std::map<std::string, std::string> landOwner;   // cell text -> owner address
  std::map<std::string, std::string> capitalOf;   // address -> capital cell text
  std::map<std::string, std::string> itemOwner;   // item id -> owner address
  std::map<std::string, std::string> itemKind;    // item id -> kind
  std::map<std::string, std::string> itemMinter;  // item id -> minting address
  int64_t playMinted = 0;       // sum of every play reward's value
  int64_t gamePoolAccrued = 0;  // sum of gamePoolForHeight over every block

  // Empties every map and zeroes both totals.
  void Clear();
  // Folds one block at this height into the state: the block's game-pool share
  // from the game fork on, then each transaction in order by its type. A
  // payload that does not parse changes nothing. No ownership, fee or height
  // rule is tested: the block has passed admission or chain validation.
  void ApplyBlock(const Block& block, int64_t height);
  // Clear, then apply every block with its index as height.
  void Rebuild(std::span<const BlockPtr> chain);

  // Owner of the cell, or nullopt when unclaimed.
  std::optional<std::string> LandOwnerOf(const std::string& cell) const;
  // The address's capital cell, empty when it has none.
  std::string CapitalOf(const std::string& address) const;
  // The plot's record, or nullopt when unclaimed.
  std::optional<LandRecord> Land(const std::string& cell) const;
  // Every claimed plot when owner is empty, else the plots owned exactly by
  // owner. Empty (never absent) when nothing matches.
  std::vector<LandRecord> Lands(const std::string& owner) const;
  // Every item, narrowed to the owner and to the id when they are not empty
  // (exact comparisons). Empty (never absent) when nothing matches.
  std::vector<ItemRecord> Items(const std::string& owner, const std::string& id) const;
  int64_t LandCount() const { return static_cast<int64_t>(landOwner.size()); }
};

}  // namespace varnak
