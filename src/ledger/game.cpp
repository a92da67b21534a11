/*
 * Checks the JSON payloads of land and item transactions, scans the waiting pool for open
 * operations and rewards, and folds the chain into the maps that the queries read. ApplyBlock
 * reads each game transaction's payload and hands the effect to ApplyTx, which writes back through
 * a small adapter over the same GameState. Folding adds to what is already there, so blocks go in
 * once each and in height order; Rebuild starts again from an empty state. The queries return
 * copies and change nothing.
 */
#include "ledger/game.h"

#include <limits>

#include "core/json_reader.h"
#include "core/wrapping.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/tx_rules.h"

namespace varnak {
namespace {

// Reads the one text field of a game payload; nullopt when the payload is
// empty, too long, not one JSON value, not an object (null aside) or holds a
// value of the wrong type under the key.
std::optional<std::string> ReadPayloadField(std::string_view payload, const char* form, std::string_view key) {
  // The length is tested before parsing, which bounds the parser's work by MAX_PAYLOAD_BYTES.
  if (payload.empty() || payload.size() > MAX_PAYLOAD_BYTES) return std::nullopt;
  JsonValue v;
  if (!ParseJson(payload, &v, /*allow_trailing=*/false).ok()) return std::nullopt;
  // Stays empty for a payload such as null or {}. That still counts as a successful read, so each
  // parser below must refuse empty text through its own check.
  std::string field;
  if (!FieldReader(form).String(key, &field).Read(v).ok()) return std::nullopt;
  return field;
}

}  // namespace

bool isValidItemKind(std::string_view kind) {
  if (kind.empty() || kind.size() > MAX_ITEM_KIND_LEN) return false;
  for (char c : kind) {
    // Plain byte ranges do not depend on the locale and refuse bytes above 127 whether char is
    // signed or not. "iron_2" passes, "Iron" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Upper-case digits are refused rather than folded, because ids are compared as text with the map
// keys.
bool isHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> parseLandPayload(std::string_view payload) {
  auto cell = ReadPayloadField(payload, "landPayload", "h3");
  // The check reads the text as a number, but the text itself is returned and serves as the plot's
  // key.
  if (!cell || !IsValidH3Cell(*cell, H3_CLAIM_RESOLUTION)) return std::nullopt;
  return cell;
}

std::optional<std::string> parseItemMintPayload(std::string_view payload) {
  auto kind = ReadPayloadField(payload, "itemMintPayload", "kind");
  if (!kind || !isValidItemKind(*kind)) return std::nullopt;
  return kind;
}

std::optional<std::string> parseItemTransferPayload(std::string_view payload) {
  auto id = ReadPayloadField(payload, "itemTransferPayload", "item");
  if (!id || !isHex64(*id)) return std::nullopt;
  return id;
}

bool pendingLandOp(std::span<const TransactionPtr> pool, std::string_view cell) {
  for (const auto& t : pool) {
    const TxKind kind = ParseTxKind(t->TxType());
    // Claims and transfers of one cell block each other alike. Testing the kind first spares other
    // transactions the JSON parse.
    if (kind != TxKind::kClaimHex && kind != TxKind::kTransferHex) continue;
    auto named = parseLandPayload(t->Payload());
    if (named && *named == cell) return true;
  }
  return false;
}

bool pendingItemOp(std::span<const TransactionPtr> pool, std::string_view id) {
  for (const auto& t : pool) {
    if (ParseTxKind(t->TxType()) != TxKind::kTransferItem) continue;
    auto named = parseItemTransferPayload(t->Payload());
    if (named && *named == id) return true;
  }
  return false;
}

int64_t pendingPlayRewards(std::span<const TransactionPtr> pool) {
  // The sum is below the int64 maximum before each addition, so 128 bits hold it plus any one
  // value. With the maximum less 5 so far, a reward of 10 passes the limit and the maximum is
  // returned.
  __int128 sum = 0;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  for (const auto& t : pool) {
    if (ParseTxKind(t->TxType()) != TxKind::kPlayReward) continue;
    sum += t->Value();
    if (sum >= kMax) return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(sum);
}

// Writes into the caller's writer, so a record can be nested in a larger answer; MarshalJSON gives
// it a writer of its own.
void LandRecord::WriteJSON(JsonWriter& w) const {
  w.BeginObject().Key("h3").String(H3).Key("owner").String(Owner).Key("capital").Bool(Capital).EndObject();
}

std::string LandRecord::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

void ItemRecord::WriteJSON(JsonWriter& w) const {
  w.BeginObject()
      .Key("id").String(ID)
      .Key("kind").String(Kind)
      .Key("owner").String(Owner)
      .Key("minter").String(Minter)
      .EndObject();
}

std::string ItemRecord::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

// A new field must be reset here too, or Rebuild would fold the chain onto old data: totals would
// count twice, and an old capital would win because SetCapitalIfNone keeps what it finds.
void GameState::Clear() {
  landOwner.clear();
  capitalOf.clear();
  itemOwner.clear();
  itemKind.clear();
  itemMinter.clear();
  playMinted = 0;
  gamePoolAccrued = 0;
}

namespace {

// The game state as the place where the transaction rules write a
// transaction's effect. Balances are kept by the balance index, not here.
class gameStateChange final : public TxStateChange {
 public:
  // Keeps a reference, so the state must outlive the adapter; ApplyBlock makes one for the length
  // of a block.
  explicit gameStateChange(GameState& g) : g_(g) {}
  void Debit(const std::string&, TxAmount) override {}
  void Credit(const std::string&, TxAmount) override {}
  void SetLandOwner(const std::string& cell, const std::string& owner) override { g_.landOwner[cell] = owner; }
  void SetCapitalIfNone(const std::string& address, const std::string& cell) override {
    // try_emplace leaves an existing entry alone: called with cell A and later with B for one
    // address, it keeps A.
    g_.capitalOf.try_emplace(address, cell);
  }
  void SetItemOwner(const std::string& id, const std::string& owner) override { g_.itemOwner[id] = owner; }
  // The minter and the kind are written only here, while SetItemOwner replaces just the owner, so
  // both survive later transfers.
  void MintItem(const std::string& id, const std::string& owner, const std::string& kind) override {
    g_.itemOwner[id] = owner;
    g_.itemMinter[id] = owner;
    g_.itemKind[id] = kind;
  }
  void AddPlayReward(int64_t value) override { g_.playMinted = WrapAdd(g_.playMinted, value); }

 private:
  GameState& g_;
};

}  // namespace

// Totals of a validated chain stay far inside int64; a hostile one wraps
// instead of overflowing.
void GameState::ApplyBlock(const Block& block, int64_t height) {
  // Accrues by height alone, so a block without game transactions adds its share as well.
  if (height >= gameForkHeight()) gamePoolAccrued = WrapAdd(gamePoolAccrued, gamePoolForHeight(height));
  gameStateChange change(*this);
  // Order matters, since later writes replace earlier ones: a plot claimed by one address and then
  // transferred within the same block ends with the recipient.
  for (const auto& t : block.transactions) {
    const TxKind kind = ParseTxKind(t->TxType());
    // Payments (block rewards among them) leave the game state as it is.
    if (kind == TxKind::kPayment || kind == TxKind::kUnknown) continue;
    TxSubject subject;
    if (!ReadTxSubject(kind, t->Payload(), &subject)) continue;
    // The item's id is the hash text of the mint, so two mints that differ
    // in any field (the signature included) make two items.
    ApplyTx(TxFields::Of(*t), subject, kind == TxKind::kMintItem ? t->HashStr() : std::string(), change);
  }
}

void GameState::Rebuild(std::span<const BlockPtr> chain) {
  Clear();
  for (size_t i = 0; i < chain.size(); ++i) ApplyBlock(*chain[i], static_cast<int64_t>(i));
}

std::optional<std::string> GameState::LandOwnerOf(const std::string& cell) const {
  auto it = landOwner.find(cell);
  if (it == landOwner.end()) return std::nullopt;
  return it->second;
}

std::string GameState::CapitalOf(const std::string& address) const {
  auto it = capitalOf.find(address);
  return it == capitalOf.end() ? std::string() : it->second;
}

std::optional<LandRecord> GameState::Land(const std::string& cell) const {
  auto it = landOwner.find(cell);
  if (it == landOwner.end()) return std::nullopt;
  // The flag is derived from the current owner's capital and not stored with the plot. If an
  // address owns A and B and its capital is A, the record of A says true and that of B false.
  return LandRecord{cell, it->second, CapitalOf(it->second) == cell};
}

std::vector<LandRecord> GameState::Lands(const std::string& owner) const {
  std::vector<LandRecord> out;
  for (const auto& [cell, who] : landOwner) {
    if (!owner.empty() && who != owner) continue;
    out.push_back(LandRecord{cell, who, CapitalOf(who) == cell});
  }
  return out;
}

std::vector<ItemRecord> GameState::Items(const std::string& owner, const std::string& id) const {
  std::vector<ItemRecord> out;
  // Uses find because operator[] would insert a missing key and cannot be called on a const map; a
  // missing kind or minter reads as empty text.
  auto lookup = [](const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  for (const auto& [itemId, who] : itemOwner) {
    // Both filters must hold when both are given, so an id owned by someone else yields an empty
    // list.
    if (!id.empty() && itemId != id) continue;
    if (!owner.empty() && who != owner) continue;
    out.push_back(ItemRecord{itemId, lookup(itemKind, itemId), who, lookup(itemMinter, itemId)});
  }
  return out;
}

}  // namespace varnak
