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

Status Block::ReadJSON(JsonCursor& c) {
  std::string prev;
  Status st = FieldReader("Block")
                  .Int("timestamp", &timestamp)
                  .Int("nonce", &nonce)
                  .String("previous_hash", &prev)
                  .Stream("transactions",
                          [this](JsonCursor& list) -> Status {
                            bool wasNull = false;
                            if (Status ns = list.ReadNullIf(&wasNull); !ns) return ns;
                            if (wasNull) {
                              transactions.clear();
                              hasTransactions = false;
                              return Status::Ok();
                            }
                            if (list.Peek() != '[') {
                              return Status::Error(std::string("json: cannot unmarshal ") + list.PeekTypeName() +
                                                   " into field Block.transactions of type []*Transaction");
                            }
                            std::vector<TransactionPtr> txs;
                            Status read = list.ReadArray([&]() -> Status {
                              // A null entry is not a transaction.
                              if (list.Peek() == 'n') return Status::Error("json: null transaction in block");
                              // The record, its control block and its list slot.
                              if (!list.Charge(sizeof(Transaction) + 48)) return list.Failure();
                              auto t = std::make_shared<Transaction>();
                              if (Status ts = t->ReadJSON(list); !ts) return ts;
                              txs.push_back(std::move(t));
                              return Status::Ok();
                            });
                            if (!read) return read;
                            transactions = std::move(txs);
                            hasTransactions = true;
                            return Status::Ok();
                          })
                  .Int("difficulty", &difficulty)
                  .Int("mining_time", &miningTime)
                  .Read(c);
  if (!st) return st;
  auto bytes = HexDecode(prev);
  if (!bytes || bytes->size() != 32) return Status::Error("geçersiz previous_hash: " + Quote(prev));
  std::copy(bytes->begin(), bytes->end(), previousHash.begin());
  return Status::Ok();
}

Status Block::UnmarshalJSON(std::string_view json) {
  return DecodeJson(json, false, [this](JsonCursor& c) { return ReadJSON(c); });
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
