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

void Block::WriteJSON(JsonWriter& w) const { WriteJSON(w, nullptr); }

void Block::WriteJSON(JsonWriter& w, std::vector<std::pair<size_t, size_t>>* transactionSpans) const {
  w.BeginObject()
      .Key("timestamp").Int(timestamp)
      .Key("nonce").Int(nonce)
      .Key("previous_hash");
  // Lower-case hex needs no escape: the quoted text is written as it stands.
  char quoted[2 + 2 * sizeof previousHash];
  quoted[0] = '"';
  HexEncodeTo(previousHash.data(), previousHash.size(), quoted + 1);
  quoted[sizeof quoted - 1] = '"';
  w.Raw(std::string_view(quoted, sizeof quoted)).Key("transactions");
  if (!hasTransactions) {
    w.Null();
  } else {
    w.BeginArray();
    for (size_t i = 0; i < transactions.size(); ++i) {
      // The comma before a record belongs to the list, not to the record.
      const size_t before = w.Size() + (i == 0 ? 0 : 1);
      transactions[i]->WriteJSON(w);
      if (transactionSpans) transactionSpans->emplace_back(before, w.Size());
    }
    w.EndArray();
  }
  w.Key("difficulty").Int(difficulty).Key("mining_time").Int(miningTime).EndObject();
}

std::string Block::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

namespace {

// A list entry of transactions: the record, its control block and its list
// slot charged to the budget. With a proof (the canonical reading of a fresh
// block), the record must start at `expected` (one byte after the list's
// bracket or the last record) and its span is kept; with an arena, it is made
// there.
Status ReadTransactionEntry(JsonCursor& list, std::vector<TransactionPtr>* txs, Block::ReadProof* proof = nullptr,
                            size_t blockBegin = 0, size_t expected = 0, BulkArena* arena = nullptr) {
  // A null entry is not a transaction.
  if (list.Peek() == 'n') return Status::Error("json: null transaction in block");
  if (!list.Charge(sizeof(Transaction) + 48)) return list.Failure();
  const size_t begin = list.Position();
  auto t = arena ? std::allocate_shared<Transaction>(BulkAllocator<Transaction>(arena))
                 : std::make_shared<Transaction>();
  if (proof) {
    if (begin != expected) proof->exact = false;
    if (Status ts = t->ReadJSON(list, &proof->exact); !ts) return ts;
    proof->spans.emplace_back(begin - blockBegin, list.Position() - blockBegin);
  } else if (Status ts = t->ReadJSON(list); !ts) {
    return ts;
  }
  txs->push_back(std::move(t));
  return Status::Ok();
}

// The form this node writes (see TryCanonicalInt), the previous hash as 64
// hex digits: true when the block was read whole in that form.
bool ReadCanonicalBlock(JsonCursor& c, Block* b, Block::ReadProof* proof, BulkArena* arena) {
  bool scratch = true;
  bool* exact = proof ? &proof->exact : &scratch;
  const size_t blockBegin = c.Position();
  if (!TryCanonicalInt(c, "{\"timestamp\":", &b->timestamp, exact) ||
      !TryCanonicalInt(c, ",\"nonce\":", &b->nonce, exact))
    return false;
  std::string prev;
  if (!TryCanonicalString(c, ",\"previous_hash\":", &prev, exact) || prev.size() != 2 * b->previousHash.size())
    return false;
  for (size_t i = 0; i < b->previousHash.size(); ++i) {
    const int hi = HexDigitValue(prev[2 * i]);
    const int lo = HexDigitValue(prev[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    b->previousHash[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Upper-case digits read the same hash; the writer spells it in lower case.
  if (prev.find_first_of("ABCDEF") != std::string::npos) *exact = false;
  if (!c.TryLiteral(",\"transactions\":")) return false;
  if (c.TryLiteral("null")) {
    b->transactions.clear();
    b->hasTransactions = false;
  } else {
    const size_t at = c.Position();
    if (c.Peek() != '[') return false;
    if (c.Position() != at) *exact = false;
    std::vector<TransactionPtr> txs;
    // Each record right after the bracket or the comma, and the closing
    // bracket right after the last record.
    size_t expected = at + 1;
    const Status read = c.ReadArray([&]() {
      const Status st = ReadTransactionEntry(c, &txs, proof, blockBegin, expected, arena);
      expected = c.Position() + 1;
      return st;
    });
    if (!read.ok()) return false;
    if (c.Position() != (txs.empty() ? at + 2 : expected)) *exact = false;
    b->transactions = std::move(txs);
    b->hasTransactions = true;
  }
  return TryCanonicalInt(c, ",\"difficulty\":", &b->difficulty, exact) &&
         TryCanonicalInt(c, ",\"mining_time\":", &b->miningTime, exact) && c.TryLiteral("}");
}

}  // namespace

Status Block::ReadJSON(JsonCursor& c) { return ReadJSON(c, nullptr); }

Status Block::ReadJSON(JsonCursor& c, ReadProof* proof, BulkArena* arena) {
  // Chains hold millions of blocks in the form this node writes.
  if (proof) {
    proof->exact = true;
    proof->spans.clear();
  }
  return ReadCanonicalOr(
      c, this,
      [&c, proof, arena](Block& read) {
        if (ReadCanonicalBlock(c, &read, proof, arena)) return true;
        if (proof) proof->exact = false;
        return false;
      },
      [this, &c] { return readGeneral(c); });
}

Status Block::readGeneral(JsonCursor& c) {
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
                            Status read =
                                list.ReadArray([&]() { return ReadTransactionEntry(list, &txs); });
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

Hash32 Block::Hash() const {
  ScratchJsonWriter w;
  WriteJSON(*w);
  return Sha256(w->str());
}
std::string Block::HashStr() const { return HashText(Hash()); }

const Hash32& ZeroBlockHash() {
  static const Hash32 h = [] {
    Block zero;
    return zero.Hash();
  }();
  return h;
}

}  // namespace varnak
