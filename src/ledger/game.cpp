#include "ledger/game.h"

#include <limits>

#include "core/json_reader.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/kind_rules.h"

namespace varnak {
namespace {

// Reads the one text field of a game payload; nullopt when the payload is
// empty, too long, not one JSON value, not an object (null aside) or holds a
// value of the wrong type under the key.
std::optional<std::string> ReadPayloadField(std::string_view payload, const char* form, std::string_view key) {
  if (payload.empty() || payload.size() > MAX_PAYLOAD_BYTES) return std::nullopt;
  JsonValue v;
  if (!ParseJson(payload, &v, /*allow_trailing=*/false).ok()) return std::nullopt;
  std::string field;
  if (!FieldReader(form).String(key, &field).Read(v).ok()) return std::nullopt;
  return field;
}

}  // namespace

bool isValidItemKind(std::string_view kind) {
  if (kind.empty() || kind.size() > MAX_ITEM_KIND_LEN) return false;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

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
  __int128 sum = 0;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  for (const auto& t : pool) {
    if (ParseTxKind(t->TxType()) != TxKind::kPlayReward) continue;
    sum += t->Value();
    if (sum >= kMax) return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(sum);
}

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
// Totals of a validated chain stay far inside int64; a hostile one wraps
// instead of overflowing.
int64_t WrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
}  // namespace

void GameState::ApplyBlock(const Block& block, int64_t height) {
  if (height >= gameForkHeight()) gamePoolAccrued = WrapAdd(gamePoolAccrued, gamePoolForHeight(height));
  for (const auto& t : block.transactions) {
    switch (ParseTxKind(t->TxType())) {
      case TxKind::kClaimHex: {
        auto cell = parseLandPayload(t->Payload());
        if (!cell) break;
        landOwner[*cell] = t->Sender();
        // The first plot an address claims is its capital for good.
        capitalOf.try_emplace(t->Sender(), *cell);
        break;
      }
      case TxKind::kTransferHex: {
        auto cell = parseLandPayload(t->Payload());
        if (!cell) break;
        landOwner[*cell] = t->Recipient();
        break;
      }
      case TxKind::kMintItem: {
        auto kind = parseItemMintPayload(t->Payload());
        if (!kind) break;
        // The item's id is the hash text of the mint, so two mints that differ
        // in any field (the signature included) make two items.
        const std::string id = t->HashStr();
        itemOwner[id] = t->Sender();
        itemMinter[id] = t->Sender();
        itemKind[id] = *kind;
        break;
      }
      case TxKind::kTransferItem: {
        auto id = parseItemTransferPayload(t->Payload());
        if (!id) break;
        itemOwner[*id] = t->Recipient();
        break;
      }
      case TxKind::kPlayReward:
        playMinted = WrapAdd(playMinted, t->Value());
        break;
      case TxKind::kPayment:
      case TxKind::kUnknown:
        break;
    }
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
  auto lookup = [](const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  for (const auto& [itemId, who] : itemOwner) {
    if (!id.empty() && itemId != id) continue;
    if (!owner.empty() && who != owner) continue;
    out.push_back(ItemRecord{itemId, lookup(itemKind, itemId), who, lookup(itemMinter, itemId)});
  }
  return out;
}

}  // namespace varnak
