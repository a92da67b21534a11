// Validation of a whole chain from elsewhere: replayed from an empty state,
// every link, proof, reward and transaction must hold. Answers only true or
// false; logs nothing and takes no lock over the walk.
//
// The walk runs in two passes with one verdict. The first pass applies every
// rule except the ECDSA checks and notes each signature to check; the second
// checks the noted signatures, spread over the machine's cores. Since the
// walk's state never depends on whether a signature verifies (a failing one
// makes the whole chain invalid), the verdict equals that of checking each
// signature in its place, and a chain broken early costs no ECDSA work.
//
// Conflict resolution validates every peer's whole chain every 45 seconds, so
// the same transactions come back again and again. A transaction whose
// signature verified is remembered by its hash, which covers the key, the
// signature and every signed field: the same hash means the same signing
// payload, key and signature, hence the same outcome. Only successes are
// remembered, and the memory is bounded.
#include "ledger/validation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ledger/blockchain.h"
#include "ledger/forks.h"
#include "ledger/kind_rules.h"

namespace varnak {
namespace {

// Exact sums: balances, fees and play-reward totals are added in 128 bits,
// so a sum beyond the signed 64-bit range is compared as the true number and
// never passes a balance or budget test by wrapping.
using Wide = __int128;

// The state of one validation: created empty for each call, dropped after.
// Independent of the ledger's own balances and game state.
struct chainWalkState {
  std::map<std::string, Wide> balances;            // running balance by address (absent: 0)
  std::map<std::string, std::string> landOwner;    // cell text -> owner
  std::map<std::string, std::string> capitalOf;    // owner -> capital cell text
  std::map<std::string, std::string> itemOwner;    // item id -> owner
  std::unordered_set<std::string> seenTx;          // hash texts met from the game fork on
  Wide minted = 0;                                 // play rewards paid so far
  Wide budget = 0;                                 // game pool accrued so far
};

// A signature noted by the first pass: the key already read from its text,
// and the transaction's hash under which a success is remembered.
struct pendingSignature {
  const Transaction* tx;
  PublicKey key;
  Hash32 hash;
};

struct hash32Hasher {
  size_t operator()(const Hash32& h) const {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);  // a SHA-256 output: any 8 bytes are uniform
    return v;
  }
};

// Transaction hashes whose signatures verified, in two generations: when the
// newer one fills up, it becomes the older one and the oldest is dropped, so
// the memory stays below two generations (about 30 MiB) and recently used
// entries survive. A hit in the older generation is carried into the newer.
class verifiedSignatures {
 public:
  static constexpr size_t GENERATION = size_t{1} << 18;

  bool Contains(const Hash32& h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_.count(h)) return true;
    if (!previous_.count(h)) return false;
    insertLocked(h);
    return true;
  }
  void Add(const Hash32& h) {
    std::lock_guard<std::mutex> lock(mu_);
    insertLocked(h);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    current_.clear();
    previous_.clear();
  }

 private:
  void insertLocked(const Hash32& h) {
    if (current_.size() >= GENERATION) {
      previous_.swap(current_);
      current_.clear();
    }
    current_.insert(h);
  }
  std::mutex mu_;
  std::unordered_set<Hash32, hash32Hasher> current_;
  std::unordered_set<Hash32, hash32Hasher> previous_;
};

verifiedSignatures& verifiedCache() {
  static verifiedSignatures* cache = new verifiedSignatures;  // lives as long as the process
  return *cache;
}

bool signatureVerifies(const Transaction& t, const PublicKey& key) {
  return Verify(key, Sha256(t.SigningPayload()), SignatureFromString(t.SignatureText()));
}

// The test of one transaction that is not a block reward (hash: its Hash());
// on success (kNone) it has been applied to the walk state. Its ECDSA check
// over the signing payload is noted in `pending` unless it passed before; the
// transaction is valid only if that check passes too.
TxRefusal validateChainTx(const Transaction& t, const Hash32& hash, int64_t height,
                          const std::optional<PublicKey>& oracle, chainWalkState& st,
                          std::vector<pendingSignature>& pending) {
  if (t.Timestamp() <= 0) return TxRefusal::kNoTimestamp;
  if (t.Fee() < 0) return TxRefusal::kBadAmount;
  if (t.SenderPublicKey().size() != 128 || t.SignatureText().size() != 128) return TxRefusal::kNoKeyOrSignature;
  if (t.Payload().size() > MAX_PAYLOAD_BYTES) return TxRefusal::kPayloadTooLarge;
  const TxKind kind = ParseTxKind(t.TxType());
  if (kind != TxKind::kPayment && height < gameForkHeight()) return TxRefusal::kTypedBeforeGameFork;
  // A malformed key text reads as the zero point, which verifies nothing.
  const PublicKey key = PublicKeyFromString(t.SenderPublicKey());
  if (!verifiedCache().Contains(hash)) pending.push_back({&t, key, hash});

  auto keyIsSender = [&] { return AddressFromPublicKey(key) == t.Sender(); };
  std::optional<std::string> cell;
  std::optional<std::string> item;
  switch (kind) {
    case TxKind::kPayment:
      // The recipient of a plain payment is not tested as an address.
      if (!t.Payload().empty()) return TxRefusal::kPaymentWithPayload;
      if (t.Value() < 1) return TxRefusal::kBadAmount;
      if (!keyIsSender()) return TxRefusal::kKeyNotSender;
      break;
    case TxKind::kClaimHex:
      if (t.Value() != CLAIM_FEE) return TxRefusal::kClaimFee;
      if (t.Recipient() != BURN_ADDRESS) return TxRefusal::kClaimNotBurned;
      if (!keyIsSender()) return TxRefusal::kKeyNotSender;
      cell = parseLandPayload(t.Payload());
      if (!cell) return TxRefusal::kBadLandPayload;
      if (st.landOwner.count(*cell)) return TxRefusal::kLandOwned;
      break;
    case TxKind::kMintItem:
      if (t.Value() != MINT_FEE) return TxRefusal::kMintFee;
      if (t.Recipient() != BURN_ADDRESS) return TxRefusal::kMintNotBurned;
      if (!keyIsSender()) return TxRefusal::kKeyNotSender;
      if (!parseItemMintPayload(t.Payload())) return TxRefusal::kBadMintPayload;
      break;
    case TxKind::kTransferHex: {
      if (t.Value() != 0) return TxRefusal::kLandTransferValue;
      if (!keyIsSender()) return TxRefusal::kKeyNotSender;
      if (!IsValidAddress(t.Recipient())) return TxRefusal::kBadRecipient;
      cell = parseLandPayload(t.Payload());
      if (!cell) return TxRefusal::kBadLandPayload;
      auto owner = st.landOwner.find(*cell);
      if (owner == st.landOwner.end() || owner->second != t.Sender()) return TxRefusal::kLandNotSenders;
      // The capital can never be given away.
      auto capital = st.capitalOf.find(t.Sender());
      if (capital != st.capitalOf.end() && capital->second == *cell) return TxRefusal::kCapitalTransfer;
      break;
    }
    case TxKind::kTransferItem: {
      if (t.Value() != 0) return TxRefusal::kItemTransferValue;
      if (!keyIsSender()) return TxRefusal::kKeyNotSender;
      if (!IsValidAddress(t.Recipient())) return TxRefusal::kBadRecipient;
      item = parseItemTransferPayload(t.Payload());
      if (!item) return TxRefusal::kBadItemTransferPayload;
      auto owner = st.itemOwner.find(*item);
      if (owner == st.itemOwner.end() || owner->second != t.Sender()) return TxRefusal::kItemNotSenders;
      break;
    }
    case TxKind::kPlayReward:
      // Paid out of the game pool, not by the sender: no balance is taken.
      if (t.Sender() != GAME_ORACLE_SENDER) return TxRefusal::kRewardSender;
      if (!oracle) return TxRefusal::kNoOracleKey;
      if (!oraclePubKeyMatches(key, oracle)) return TxRefusal::kRewardNotOracle;
      if (t.Value() < 1 || t.Fee() != 0) return TxRefusal::kRewardAmount;
      if (!IsValidAddress(t.Recipient())) return TxRefusal::kRewardBadRecipient;
      if (st.minted + t.Value() > st.budget) return TxRefusal::kRewardBudget;
      st.minted += t.Value();
      st.balances[t.Recipient()] += t.Value();
      return TxRefusal::kNone;
    case TxKind::kUnknown:
      return TxRefusal::kUnknownType;
  }

  Wide& from = st.balances[t.Sender()];
  const Wide after = from - (static_cast<Wide>(t.Value()) + t.Fee());
  if (after < 0) return TxRefusal::kNotEnoughBalance;
  from = after;
  st.balances[t.Recipient()] += t.Value();

  switch (kind) {
    case TxKind::kClaimHex:
      st.landOwner[*cell] = t.Sender();
      // The first cell an address claims is its capital for good.
      st.capitalOf.emplace(t.Sender(), *cell);
      break;
    case TxKind::kTransferHex:
      st.landOwner[*cell] = t.Recipient();
      break;
    case TxKind::kMintItem:
      st.itemOwner[HashText(hash)] = t.Sender();
      break;
    case TxKind::kTransferItem:
      st.itemOwner[*item] = t.Recipient();
      break;
    case TxKind::kPayment:
    case TxKind::kPlayReward:
    case TxKind::kUnknown:
      break;
  }
  return TxRefusal::kNone;
}

// Below this many signatures the threads cost more than they save.
constexpr size_t MIN_SIGNATURES_PER_THREAD = 64;
constexpr unsigned MAX_VERIFY_THREADS = 16;
// Signatures a worker takes at a time from the shared cursor.
constexpr size_t VERIFY_CHUNK = 32;

// True when every noted signature verifies. Workers stop as soon as one
// fails. A thread that cannot be started leaves its share to the others.
bool verifyAll(const std::vector<pendingSignature>& sigs) {
  auto check = [](const pendingSignature& p) {
    if (!signatureVerifies(*p.tx, p.key)) return false;
    verifiedCache().Add(p.hash);
    return true;
  };
  const size_t n = sigs.size();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min({cores, static_cast<size_t>(MAX_VERIFY_THREADS), n / MIN_SIGNATURES_PER_THREAD});
  if (workers <= 1) {
    for (const auto& p : sigs)
      if (!check(p)) return false;
    return true;
  }
  std::atomic<bool> failed{false};
  std::atomic<size_t> cursor{0};
  auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t begin = cursor.fetch_add(VERIFY_CHUNK, std::memory_order_relaxed);
      if (begin >= n) return;
      const size_t end = std::min(n, begin + VERIFY_CHUNK);
      for (size_t i = begin; i < end; ++i) {
        if (!check(sigs[i])) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the calling thread and the started ones share the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  return !failed.load();
}

}  // namespace

void ForgetVerifiedSignaturesForTest() { verifiedCache().Clear(); }

bool Blockchain::ValidChain(const ChainList& candidate) {
  if (candidate.empty()) return false;
  // The oracle key is installed once at assembly; it is copied under the lock
  // and the lock is released before the walk, which never holds it.
  return ValidChainWithOracle(candidate, GameOracleKey());
}

bool ValidChainWithOracle(const ChainList& candidate, const std::optional<PublicKey>& oracle) {
  return ValidChainWithOracleAt(candidate, oracle, NowNanos());
}

bool ValidChainWithOracleAt(const ChainList& candidate, const std::optional<PublicKey>& oracle, int64_t nowNS) {
  return JudgeChainAt(candidate, oracle, nowNS).ok();
}

ChainVerdict JudgeChainAt(const ChainList& candidate, const std::optional<PublicKey>& oracle, int64_t nowNS) {
  auto refuse = [](ChainRefusal reason) { return ChainVerdict{reason, TxRefusal::kNone}; };
  auto refuseTx = [](TxRefusal tx) { return ChainVerdict{ChainRefusal::kTransaction, tx}; };
  if (candidate.empty()) return refuse(ChainRefusal::kEmpty);
  // A list built in memory may hold null entries; a decoded one never does.
  for (const auto& b : candidate) {
    if (!b) return refuse(ChainRefusal::kNullEntry);
    for (const auto& t : b->Transactions())
      if (!t) return refuse(ChainRefusal::kNullEntry);
  }
  // The genesis block must hold no transactions (absent or empty); nothing
  // else of it is tested, and it is not compared with this node's own.
  if (!candidate[0]->Transactions().empty()) return refuse(ChainRefusal::kGenesisTransactions);

  chainWalkState st;
  std::vector<pendingSignature> pending;
  const int64_t gameFork = gameForkHeight();
  const int64_t economyFork = economyForkHeight();
  for (size_t idx = 1; idx < candidate.size(); ++idx) {
    const Block& b = *candidate[idx];
    const int64_t i = static_cast<int64_t>(idx);
    if (b.PreviousHash() != candidate[idx - 1]->Hash()) return refuse(ChainRefusal::kBrokenLink);
    if (i >= economyFork) {
      if (b.Difficulty() != expectedDifficulty(candidate, i)) return refuse(ChainRefusal::kWrongDifficulty);
      if (!timestampLegal(std::span<const BlockPtr>(candidate.data(), idx), b.Timestamp(), nowNS))
        return refuse(ChainRefusal::kBadTimestamp);
    }
    if (!blockPoWValid(b, i)) return refuse(ChainRefusal::kProofNotMet);
    // The block's own share first: play rewards in block i may spend it.
    if (i >= gameFork) st.budget += gamePoolForHeight(i);

    int rewards = 0;
    Wide rewardValue = 0;
    Wide fees = 0;
    for (const auto& t : b.Transactions()) {
      const Hash32 hash = t->Hash();
      // Replays are detected from the game fork on only, block rewards included.
      if (i >= gameFork && !st.seenTx.insert(HashText(hash)).second) return refuseTx(TxRefusal::kReplay);
      if (t->Sender() == BLOCK_REWARD_SENDER) {
        if (!t->SenderPublicKey().empty() || !t->SignatureText().empty() || !t->TxType().empty() ||
            !t->Payload().empty() || t->Fee() != 0)
          return refuse(ChainRefusal::kRewardForm);
        // The recipient of a block reward is not tested as an address.
        st.balances[t->Recipient()] += t->Value();
        ++rewards;
        rewardValue = t->Value();
        continue;
      }
      if (TxRefusal r = validateChainTx(*t, hash, i, oracle, st, pending); r != TxRefusal::kNone) return refuseTx(r);
      fees += t->Fee();
    }
    if (rewards != 1) return refuse(ChainRefusal::kRewardCount);
    if (rewardValue != static_cast<Wide>(minerRewardForHeight(i)) + fees) return refuse(ChainRefusal::kRewardValue);
  }
  if (!verifyAll(pending)) return refuseTx(TxRefusal::kBadSignature);
  return {};
}

}  // namespace varnak
