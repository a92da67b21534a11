#include "ledger/block.h"

#include "core/hex.h"
#include "core/log.h"

namespace varnak {

std::shared_ptr<Block> Block::NewBlock(int64_t nonce, const Hash32& previousHash,
                                       std::vector<TransactionPtr> transactions, bool hasTransactions,
                                       int64_t difficulty, int64_t miningTime) {
  auto b = std::make_shared<Block>();
  b->timestamp = NowNanos();
  b->nonce = nonce;
  b->previousHash = previousHash;
  b->transactions = std::move(transactions);
  b->hasTransactions = hasTransactions || !b->transactions.empty();
  b->difficulty = difficulty;
  b->miningTime = miningTime;
  return b;
}

void Block::WriteJSON(JsonWriter& w) const {
  w.BeginObject()
      .Key("timestamp").Int(timestamp)
      .Key("nonce").Int(nonce)
      .Key("previous_hash").String(HexEncode(previousHash.data(), previousHash.size()))
      .Key("transactions");
  if (!hasTransactions) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : transactions) t->WriteJSON(w);
    w.EndArray();
  }
  w.Key("difficulty").Int(difficulty).Key("mining_time").Int(miningTime).EndObject();
}

std::string Block::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Status Block::ReadJSON(const JsonValue& v) {
  std::string prev;
  Status list_error;
  Status st = FieldReader("Block")
                  .Int("timestamp", &timestamp)
                  .Int("nonce", &nonce)
                  .String("previous_hash", &prev)
                  .Custom("transactions",
                          [this](const JsonValue& list) -> Status {
                            if (list.is_null()) {
                              transactions.clear();
                              hasTransactions = false;
                              return Status::Ok();
                            }
                            if (list.type != JsonValue::Type::kArray) {
                              return Status::Error(std::string("json: cannot unmarshal ") + JsonTypeName(list) +
                                                   " into field Block.transactions of type []*Transaction");
                            }
                            std::vector<TransactionPtr> txs;
                            txs.reserve(list.items.size());
                            for (const auto& item : list.items) {
                              // A null entry is not a transaction.
                              if (item.is_null()) return Status::Error("json: null transaction in block");
                              auto t = std::make_shared<Transaction>();
                              if (Status ts = t->ReadJSON(item); !ts) return ts;
                              txs.push_back(std::move(t));
                            }
                            transactions = std::move(txs);
                            hasTransactions = true;
                            return Status::Ok();
                          })
                  .Int("difficulty", &difficulty)
                  .Int("mining_time", &miningTime)
                  .Read(v);
  if (!st) return st;
  auto bytes = HexDecode(prev);
  if (!bytes || bytes->size() != 32) return Status::Error("geçersiz previous_hash: " + Quote(prev));
  std::copy(bytes->begin(), bytes->end(), previousHash.begin());
  return Status::Ok();
}

Status Block::UnmarshalJSON(std::string_view json) {
  JsonValue v;
  if (Status st = ParseJson(json, &v); !st) return st;
  return ReadJSON(v);
}

Hash32 Block::Hash() const { return Sha256(MarshalJSON()); }
std::string Block::HashStr() const { return HashText(Hash()); }

const Hash32& ZeroBlockHash() {
  static const Hash32 h = [] {
    Block zero;
    return zero.Hash();
  }();
  return h;
}

}  // namespace varnak
