// Encoding and hashing a block, beside OpenSSL's SHA-256 over the very same
// bytes in the same run. Every block and proof-of-work hash is the SHA-256 of
// the block's JSON text, so the ratio of the two byte rates shows what the
// encoding costs on top of the hash itself (the machine's limit).
//
// The blocks hold 1, 100 and 1,000 signed payments: real keys, real
// signatures, as admission would have put them into the pool.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "ledger/block.h"
#include "ledger/transaction.h"

namespace varnak {
namespace {

// A payment signed over its signing payload, written as admission writes it
// into the pool (key and signature in their lower-case text forms).
TransactionPtr SignedPayment(const PrivateKey& key, const std::string& sender, const std::string& recipient,
                             int64_t value, int64_t fee, int64_t timestamp) {
  const std::string msg = TransactionSigningPayload(sender, recipient, value, fee, timestamp, "", "");
  const std::optional<Signature> sig = Sign(key, Sha256(msg));
  if (!sig) return nullptr;
  return Transaction::NewTypedSignedTransaction(sender, recipient, value, fee, timestamp, PublicKeyToString(key.pub),
                                                sig->String(), "", "");
}

struct RecordsFixture {
  std::shared_ptr<Block> block;
  std::string json;  // the block's JSON text, encoded once
  bool ok = false;   // every payment signed and Hash() is the SHA-256 of json
};

// One block per transaction count, built once per process: signing a thousand
// payments takes a noticeable moment and must stay out of every timing.
const RecordsFixture& BlockWith(int count) {
  static std::map<int, RecordsFixture> cache;
  auto it = cache.find(count);
  if (it != cache.end()) return it->second;

  RecordsFixture f;
  const PrivateKey payer = GeneratePrivateKey();
  const std::string payerAddress = AddressFromPublicKey(payer.pub);
  std::vector<std::string> recipients;
  for (int i = 0; i < 4; ++i) recipients.push_back(AddressFromPublicKey(GeneratePrivateKey().pub));

  std::vector<TransactionPtr> txs;
  txs.reserve(static_cast<size_t>(count));
  bool signedAll = true;
  const int64_t start = 1'700'000'000'000'000'000;
  for (int i = 0; i < count; ++i) {
    TransactionPtr tx = SignedPayment(payer, payerAddress, recipients[static_cast<size_t>(i) % recipients.size()],
                                      1'000'000 + i, 1'000, start + i);
    if (!tx) signedAll = false;
    else txs.push_back(std::move(tx));
  }
  f.block = Block::NewBlock(123'456, ZeroBlockHash(), std::move(txs), true, 3, 4'200'000'000);
  f.json = f.block->MarshalJSON();
  f.ok = signedAll && f.block->Hash() == Sha256(f.json);
  return cache.emplace(count, std::move(f)).first->second;
}

void BM_Records_BlockMarshalJSON(benchmark::State& state) {
  const RecordsFixture& f = BlockWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("block fixture could not be built");
    return;
  }
  for (auto _ : state) {
    std::string json = f.block->MarshalJSON();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.json.size()));
  state.counters["block_bytes"] = static_cast<double>(f.json.size());
}
BENCHMARK(BM_Records_BlockMarshalJSON)->Arg(1)->Arg(100)->Arg(1000);

void BM_Records_BlockHash(benchmark::State& state) {
  const RecordsFixture& f = BlockWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("block fixture could not be built");
    return;
  }
  for (auto _ : state) {
    Hash32 h = f.block->Hash();
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.json.size()));
  state.counters["block_bytes"] = static_cast<double>(f.json.size());
}
BENCHMARK(BM_Records_BlockHash)->Arg(1)->Arg(100)->Arg(1000);

// The limit: OpenSSL's one-shot SHA-256 over the block's JSON text, encoded
// once outside the loop.
void BM_Records_OpenSSLSha256(benchmark::State& state) {
  const RecordsFixture& f = BlockWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("block fixture could not be built");
    return;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(f.json.data());
  Hash32 h{};
  for (auto _ : state) {
    SHA256(data, f.json.size(), h.data());
    benchmark::DoNotOptimize(h);
  }
  if (h != f.block->Hash()) state.SkipWithError("bare SHA-256 differs from the block hash");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.json.size()));
  state.counters["block_bytes"] = static_cast<double>(f.json.size());
}
BENCHMARK(BM_Records_OpenSSLSha256)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace varnak
