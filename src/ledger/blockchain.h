// The ledger: the chain, the difficulty, the seen set, the checkpoint and the
// game state derived from the chain, all guarded by one lock `mux`, and the
// pool of admitted transactions (tx_pool.h), which has a lock of its own for
// its readers and is changed only under `mux`. Operations whose name ends in "Locked" expect the
// caller to hold `mux` and never take it themselves (REQUIRES(mux)); they are
// private, and the public operations take `mux` themselves (EXCLUDES(mux)).
// The clang build with -Wthread-safety checks both. No operation holds `mux`
// during the proof-of-work search. The ledger never talks to a peer: the
// node's chain synchronisation (node/chain_sync) fetches peers' chains and
// checkpoints and hands them to the ledger, and pushes and relays for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/mutex.h"
#include "core/shared_run.h"
#include "core/status.h"
#include "core/thread_annotations.h"
#include "crypto/keys.h"
#include "ledger/address_index.h"
#include "ledger/balance_index.h"
#include "ledger/block.h"
#include "ledger/chain_file.h"
#include "ledger/checkpoint.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "ledger/key_cache.h"
#include "ledger/ledger_metrics.h"
#include "ledger/mining_loop.h"
#include "ledger/pow.h"
#include "ledger/refusal.h"
#include "ledger/seen_set.h"
#include "ledger/transaction.h"
#include "ledger/tx_pool.h"
#include "ledger/validation.h"

namespace varnak {

constexpr int64_t MINING_TIMER_SEC = 60;
inline constexpr std::string_view MINING_SENDER = BLOCK_REWARD_SENDER;


// The tip as the read routes see it, taken at one moment under the ledger
// lock and published again whenever the chain or the pool changes; readers
// take it without the lock, so they never wait behind a long critical section.
struct TipSnapshot {
  int64_t Blocks = 0;   // at least 1: the genesis block
  BlockPtr Last;        // the tip block; blocks never change once appended
  std::string LastHash; // its hash text
  int64_t PoolLength = 0;
  // The chain's total work, in decimal.
  std::string Work;
  // The confirmed balances at this tip.
  std::shared_ptr<const BalanceIndex::View> Balances;
  // The blocks, and the transactions by hash and by address, at this tip.
  std::shared_ptr<const AddressIndex::View> Addresses;
};

// The chain as the "/chain" answer needs it, taken at one moment: the tip's
// hash text, and the chain file's bytes of exactly this chain when the node
// has them, or else the blocks to encode (also given, with the file's bytes,
// while those are not yet known to be canonical, so that an answer can
// compare them once).
struct ChainAnswerSnapshot {
  std::string tipHash;
  std::optional<ChainFileView> file;
  ChainList blocks;  // empty when file is set and canonical
  // The chain file's directory: where large files made from the chain may be
  // kept. Empty for a ledger without a chain file.
  std::string fileDir;
};

// A block of a chain named by its height and hash; height -1 names none.
struct ChainMark {
  int64_t height = -1;
  Hash32 hash{};
};

// Blocks of this node's chain for a peer, taken at one moment: the tip, and
// from height `from` on either the chain file's bytes of `count` blocks (when
// they are known to be canonical) or the blocks to encode.
struct BlockRangeSnapshot {
  int64_t tipHeight = 0;
  std::string tipHash;
  int64_t from = 0;
  std::optional<ChainFileView> file;
  size_t count = 0;   // with file
  ChainList blocks;   // without file: the blocks from `from` on, the answer takes what fits
};

// A chain received from a peer a range at a time: this node's blocks up to
// the highest block both chains share, then the peer's blocks as they
// arrive, with the work of the whole and the walk state at its end.
struct ChainCandidate {
  // The blocks while no walk state covers exactly them; empty once `state`
  // does, the candidate's blocks being then the state's (so that a candidate
  // at our tip, or grown by a judged batch, holds no list of the chain).
  ChainList blocks;
  BigInt work;
  // The rules' state after the candidate's blocks (which held every rule);
  // null when none was made (the next extension then walks the whole
  // candidate).
  std::shared_ptr<const class ChainWalkState> state;

  size_t Length() const;
  BlockPtr Tip() const;  // null for an empty candidate
};

struct MiningStats {
  int64_t Height = 0;
  int64_t Difficulty = 0;
  int64_t PoolSize = 0;
  int64_t LastBlockTime = 0;
  std::string LastBlockHash;
  int64_t LastMiningMs = 0;
  int64_t HashAttempts = 0;
  int64_t BlocksByMe = 0;
  int64_t RewardByMe = 0;
  bool Busy = false;
};

// The arguments every admission operation takes. A key or signature that the
// client did not send is absent.
struct TxArgs {
  std::string sender;
  std::string recipient;
  int64_t value = 0;
  int64_t fee = 0;
  int64_t timestamp = 0;
  std::string txType;
  std::string payload;
  std::optional<PublicKey> publicKey;
  std::optional<Signature> signature;

  // The arguments of a node API body that passed Validate(): a missing fee
  // reads 0, a missing type and payload empty; key and signature parsed.
  static TxArgs FromRequest(const TransactionRequest& r);
  // The pool record; requires the key and the signature. Their texts are
  // rebuilt from the parsed values, so the record always carries them in
  // lower case whatever the client sent.
  TransactionPtr Record() const;
};

// Reads a chain JSON form ({"chain":[...]}) into a list of blocks.
Status DecodeChainJSON(std::string_view json, ChainList* chain, bool allow_trailing = true);
// Writes the chain JSON form of a list of blocks.
std::string EncodeChainJSON(const ChainList& chain);

// Validates a whole chain with the given oracle key (none: play rewards are
// invalid). Pure: reads only the fork heights and the clock.
bool ValidChainWithOracle(const ChainList& candidate, const std::optional<PublicKey>& oracle);

// What the ledger made of a candidate chain.
enum class ChainAdoption { kAdopted, kNotBetter, kRefused };

// What the ledger made of a checkpoint offered by a peer.
enum class CheckpointOffer { kAdopted, kNotNewer, kBadSignature };

// The fork-choice rule: more work wins; equal work goes to the smaller tip hash text.
bool betterChain(const BigInt& candidateWork, const std::string& candidateTip, const BigInt& currentWork,
                 const std::string& currentTip);

class ChainWalkState;
struct ChainJudgement;
struct ChainVerdict;

// Tests reach the ledger's internal operations through this class, defined in
// tests/unit/blockchain_test_access.h; it takes the lock like every caller.
class BlockchainTestAccess;

class Blockchain : public std::enable_shared_from_this<Blockchain> {
 public:
  // Loads the chain file or makes a new genesis chain. Fails only when a chain
  // file exists but cannot be kept aside before a new chain replaces it.
  static std::shared_ptr<Blockchain> NewBlockchainWithPersistence(const std::string& blockchainAddress, uint16_t port,
                                                                  const std::string& dataFile,
                                                                  Status* error = nullptr);
  ~Blockchain();

  // Assembly-time setters (called before any other task runs).
  void SetCheckpointKeys(std::optional<PrivateKey> priv, std::optional<PublicKey> pub);
  void SetGameOracleKey(std::optional<PublicKey> pub) EXCLUDES(mux);
  // Runs after this node mined and saved a block, without the lock, in the
  // task that ran the attempt (the node pushes its chain to its peers).
  void SetBlockMinedHook(std::function<void()> hook) { blockMinedHook = std::move(hook); }

  BlockPtr CreateBlock(int64_t nonce, const Hash32& previousHash) EXCLUDES(mux);

  // Queries.
  int64_t TipHeight() EXCLUDES(mux);
  ChainList GetBlocks() EXCLUDES(mux);
  // A copy of the pool list; nullopt (written null) when the pool is empty.
  std::optional<std::vector<TransactionPtr>> TransactionPool() EXCLUDES(mux);
  // The newest published tip; never waits for the ledger lock once the ledger
  // is loaded.
  std::shared_ptr<const TipSnapshot> Tip() EXCLUDES(mux);
  std::optional<varnak::Checkpoint> Checkpoint() EXCLUDES(mux);
  std::string ChainJSON() EXCLUDES(mux);
  // The tip block's hash text, read under the lock without copying the chain.
  std::string TipHash() EXCLUDES(mux);
  // Holds the lock only to take the snapshot: the file's bytes are read later.
  ChainAnswerSnapshot ChainAnswer() EXCLUDES(mux);
  // What an answer found when it compared the file's bytes of a snapshot with
  // the encoding of its blocks; from then on answers use the bytes or encode.
  void ChainFileCompared(uint64_t generation, bool canonical) EXCLUDES(mux);
  const std::string& BlockchainAddress() const { return blockchainAddress; }
  uint16_t Port() const { return port; }
  // The chain file's path; empty for a ledger without one.
  const std::string& DataFile() const { return dataFile; }
  std::optional<PublicKey> GameOracleKey() EXCLUDES(mux);

  // Admission.
  // Admits the transaction into the pool, or logs the refusal and returns its
  // reason. With a chain file, an admitted transaction is in the pool's
  // journal on disk when this returns (else it is refused, kNotDurable).
  AdmissionResult AddTypedTransaction(const TxArgs& tx) EXCLUDES(mux);
  // Transactions from a peer's pool, in its order: those this node has not
  // seen go through admission (refusals are counted, not logged one by one),
  // and the admitted ones are on disk when this returns.
  struct PeerPoolIntake {
    size_t admitted = 0;
    size_t known = 0;
    size_t refused = 0;
  };
  PeerPoolIntake AddPeerTransactions(const std::vector<TxArgs>& txs) EXCLUDES(mux);
  // Start-up, once the oracle key is set: the pool's journal is admitted
  // again against the loaded chain, in its order; what no longer passes is
  // dropped with the re-filtering log line, and the journal is written anew
  // from the pool. A no-op without a chain file.
  void RestorePool() EXCLUDES(mux);
  // The confirmed balance at the published tip: read without the ledger
  // lock, so it never waits on a save, an adoption or an admission.
  int64_t CalculateTotalAmount(const std::string& address);

  // Mining. One attempt runs at a time: a call asked for while an attempt was
  // in flight (the loop's or another request's) shares it and returns its
  // result, so callers never pile up proof-of-work searches. askedAt is when
  // the caller's request arrived. True when a block was appended and saved; a
  // block whose save failed stays appended, and the attempt reports false.
  bool Mining(std::chrono::steady_clock::time_point askedAt = std::chrono::steady_clock::now()) EXCLUDES(mux);
  void StartMining();
  void StopMining();
  bool IsMining() const { return miningLoop.On(); }
  // Mining loops still running (a stopped loop ends after its current attempt).
  int RunningMiningLoops() const { return miningLoop.Running(); }
  // Never waits for the lock: while another task holds it, the last figures
  // computed, marked Busy, with the current attempt counter.
  MiningStats StatsForUI(const std::string& address) EXCLUDES(mux);
  int64_t HashAttempts() const { return hashAttempts.load(); }
  // The pool's size in bytes (PooledBytes), read under the pool's own lock.
  uint64_t PoolBytes() const {
    return pool.Read([](std::span<const TransactionPtr> txs) { return PooledBytes(txs); });
  }

  // Game state queries.
  std::optional<std::string> LandOwnerOf(const std::string& cell) EXCLUDES(mux);
  std::string CapitalOf(const std::string& address) EXCLUDES(mux);
  // The plot's record (owner and whether it is the owner's capital), read at
  // one moment; nullopt when unclaimed.
  std::optional<LandRecord> Land(const std::string& cell) EXCLUDES(mux);
  std::vector<LandRecord> Lands(const std::string& owner) EXCLUDES(mux);
  std::vector<ItemRecord> Items(const std::string& owner, const std::string& id) EXCLUDES(mux);
  GameEconomy GameEconomySnapshot() EXCLUDES(mux);

  // Fork choice. The chains come from peers (conflict resolution lives in
  // node/chain_sync) or from a "/submit" body.
  // Validates a candidate chain and adopts it when it is better; true when adopted.
  bool ConsiderChain(const ChainList& candidate) EXCLUDES(mux);
  bool ValidChain(const ChainList& chain) EXCLUDES(mux);
  // What ConsiderChain made of a candidate.
  ChainAdoption JudgeChain(const ChainList& candidate) EXCLUDES(mux);

  // Makes the walk state of this node's chain when none covers it yet (the
  // chain loaded at start has none), so that the first blocks a peer pushes
  // are judged by walking only them. The blocks covered; 0 when the chain
  // fails the walk.
  size_t PrepareOwnWalk() EXCLUDES(mux);

  // Range synchronisation with peers.
  // Marks of this node's chain for a peer to find the highest block both
  // hold: the tip, tip-1, tip-2, tip-4, ... and the genesis block.
  std::vector<ChainMark> Locator() EXCLUDES(mux);
  // The highest of the marks that names a block of this node's chain.
  ChainMark HighestShared(const std::vector<ChainMark>& marks) EXCLUDES(mux);
  // Blocks from height `from` on, about maxBytes of them (at least one when
  // from is a height of the chain).
  BlockRangeSnapshot BlocksFrom(int64_t from, uint64_t maxBytes) EXCLUDES(mux);
  // A candidate made of this node's blocks up to `shared` (none: an empty
  // candidate, for a chain with another genesis block); false when the chain
  // no longer holds that block.
  bool StartCandidate(const ChainMark& shared, ChainCandidate* out) EXCLUDES(mux);
  // Validates `more` as the candidate's next blocks, walking only them, and
  // adopts the candidate when it is now better than this node's chain. A
  // refused extension leaves the candidate as it was, *why saying why.
  ChainAdoption ExtendCandidate(ChainCandidate& candidate, const ChainList& more, ChainVerdict* why = nullptr)
      EXCLUDES(mux);
  // ExtendCandidate in two steps, so that a sync can judge the next blocks
  // while the ones before them are adopted. JudgeExtension validates `more`
  // as the candidate's next blocks under the game oracle key `oracle` (the
  // ledger's own, GameOracleKey()), walking only them; when they hold every
  // rule it extends the candidate and leaves in *judged what adopting it
  // takes, else it leaves the candidate as it was, *why saying why.
  // AdoptJudged adopts that candidate, as it was then, when it is better than
  // this node's chain; it may run on another thread than the next
  // JudgeExtension of the same candidate.
  struct JudgedCandidate {
    std::shared_ptr<const ChainWalkState> state;  // covers the candidate's blocks
    BigInt work;
    std::shared_ptr<const WalkedHashes> hashes;  // of the blocks just walked
  };
  bool JudgeExtension(ChainCandidate& candidate, const ChainList& more, const std::optional<PublicKey>& oracle,
                      JudgedCandidate* judged, ChainVerdict* why = nullptr);
  ChainAdoption AdoptJudged(const JudgedCandidate& judged) EXCLUDES(mux);

  // Checkpoints from peers: only a node with the authority's public key
  // checks them. A checkpoint whose signature verifies and which is higher
  // than the one held is adopted and saved.
  bool ChecksCheckpoints() const { return checkpointPublicKey.has_value(); }
  CheckpointOffer OfferCheckpoint(const varnak::Checkpoint& cp) EXCLUDES(mux);

  // Test hooks.
  int64_t CurrentDifficultyForTest() EXCLUDES(mux);
  void SetCurrentDifficultyForTest(int64_t d) EXCLUDES(mux);
  size_t SeenCountForTest() EXCLUDES(mux);
  // Callers of Mining waiting for the attempt in flight.
  size_t MiningWaitersForTest() { return miningRun.Waiting(); }
  // Runs while a mining attempt searches for its proof, without the lock.
  void SetMiningHookForTest(std::function<void()> hook) { miningHookForTest = std::move(hook); }

  // Runs the proof-of-work search without the lock: (nonce, elapsed ns).
  std::pair<int64_t, int64_t> proofOfWork(const Hash32& prev, const std::vector<TransactionPtr>& txs,
                                          int64_t difficulty, int64_t timestamp, int64_t height) EXCLUDES(mux);

 private:
  friend class BlockchainTestAccess;

  // Internal operations; the caller holds mux.
  BlockPtr createBlockLocked(int64_t nonce, const Hash32& previousHash) REQUIRES(mux);
  // Writes the chain file (a no-op without one). A failure is logged here and
  // returned; the chain in memory is unchanged and the next save writes it all.
  Status saveLocked() REQUIRES(mux);
  // The hashes of the chain's transactions, in chain order.
  std::vector<Hash32> chainTxHashesLocked() const REQUIRES(mux);
  // The replay set made anew: the chain's transactions and the pool's; the
  // chain's hashes (in chain order) given or computed.
  void rebuildSeenLocked() REQUIRES(mux);
  void rebuildSeenLocked(std::vector<Hash32> chainHashes) REQUIRES(mux);
  // Adopts a valid candidate that holds our whole chain and more blocks,
  // applying only the new blocks; the result equals adopting it whole.
  // `hashes`, when the walk of exactly the new blocks left them, spare
  // computing the blocks' and transactions' hashes again.
  void appendExtensionLocked(const CoveredBlocks& candidate, const WalkedHashes* hashes) REQUIRES(mux);
  int64_t tipHeightLocked() const REQUIRES(mux) { return static_cast<int64_t>(chain.size()) - 1; }
  const BlockPtr& LastBlock() const REQUIRES(mux) { return chain.back(); }
  // Admission's checks, the signature last; the record on success. Changes nothing.
  TxRefusal checkTransactionLocked(const TxArgs& tx, TransactionPtr* record) REQUIRES(mux);
  int64_t calculateTotalAmountLocked(const std::string& address) const REQUIRES(mux);
  void applyBlockGameStateLocked(const Block& block, int64_t height) REQUIRES(mux);
  void rebuildGameStateLocked() REQUIRES(mux);
  // Writes the pool's journal anew when the pool lost or regained
  // transactions since it was last written; called after a good save of the
  // chain file, so the journal never forgets what no saved block holds.
  void compactPoolJournalLocked() REQUIRES(mux);
  // Admits the transaction (checkTransactionLocked) and appends it to the pool
  // and its journal (*ticket for the sync); kNotDurable when the journal
  // refuses it, *journal saying why.
  TxRefusal admitLocked(const TxArgs& tx, TransactionPtr* record, uint64_t* ticket, Status* journal) REQUIRES(mux);
  // Drops the pooled transactions whose hashes the chain now holds.
  void prunePoolLocked(const std::function<bool(const Hash32&)>& inChain) REQUIRES(mux);
  void filterPoolByBalanceLocked() REQUIRES(mux);
  // The pool transactions a block at `height` takes (copies, in pool order),
  // their fees added to *fees; those that no longer pass leave the pool.
  std::vector<TransactionPtr> blockTransactionsLocked(int64_t height, int64_t reward, __int128* fees) REQUIRES(mux);
  MiningStats statsLocked(const std::string& address) REQUIRES(mux);
  // The confirmed balances, the address index and this node's reward tally
  // take one more block (the chain's last, just appended) / are made anew
  // from the whole chain.
  void indexBlockLocked(const Block& block) REQUIRES(mux);
  // The same with hashes already known: the block's (null: computed here)
  // and its transactions', in order.
  void indexBlockLocked(const Block& block, const Hash32* blockHash, std::span<const Hash32> txHashes) REQUIRES(mux);
  // txHashes: the chain's transaction hashes in chain order, when known.
  void reindexChainLocked(const std::vector<Hash32>* txHashes = nullptr) REQUIRES(mux);
  // At start, from the chain just loaded and its transactions' hashes (in
  // chain order): the game state, the balances, the reward tally and the
  // replay set on this thread, the address index meanwhile on another.
  void rebuildStateLocked(std::vector<Hash32> txHashes) REQUIRES(mux);
  // This node's reward tally made anew from the whole chain.
  void countRewardsToMeLocked() REQUIRES(mux);
  void signCheckpointLocked() REQUIRES(mux);
  // The difficulty after this node appended a block; a step below the
  // economy fork is logged.
  void stepDifficultyLocked() REQUIRES(mux);
  bool chainSatisfiesCheckpointLocked(const CoveredBlocks& candidate) const REQUIRES(mux);
  std::string MarshalJSONLocked() const REQUIRES(mux) { return EncodeChainJSON(chain); }
  // Publishes the tip snapshot; called after every change of the chain or the pool.
  void publishTipLocked() REQUIRES(mux);

  Blockchain(std::string address, uint16_t port, std::string dataFile);
  struct MiningOutcome {
    bool appended = false;  // a block was appended to the chain
    Status saved;           // the chain file's save after the append
  };
  // The pause the mining loop takes after an attempt.
  std::chrono::milliseconds pauseAfterAttempt(bool mined) EXCLUDES(mux);
  MiningOutcome miningAttempt() EXCLUDES(mux);
  // The verdict on a candidate with the state at its tip. A candidate that
  // extends this node's chain is judged from the kept state of that chain,
  // walking only the new blocks; any other is walked whole.
  ChainJudgement judgeCandidate(const ChainList& candidate) EXCLUDES(mux);
  // Adopts a valid candidate of this work when it is better than this node's chain.
  ChainAdoption adoptIfBetter(const CoveredBlocks& candidate, const BigInt& candidateWork,
                              const WalkedHashes* hashes = nullptr) EXCLUDES(mux);
  // The work of this node's chain, kept in step with it.
  const BigInt& ownWorkLocked() REQUIRES(mux);
  void replaceOwnWalkLocked(std::shared_ptr<const ChainWalkState> state) REQUIRES(mux);
  // Keeps the state of an adopted chain, unless the chain changed meanwhile.
  void keepWalk(const CoveredBlocks& adopted, std::shared_ptr<const ChainWalkState> state) EXCLUDES(mux);
  // The kept state brought up to this node's chain: continued from `kept`
  // when that covers a prefix of it, else by a walk of the whole chain; null
  // when the chain fails the walk. Kept when the chain has not changed meanwhile.
  std::shared_ptr<const ChainWalkState> walkOwnChain(std::shared_ptr<const ChainWalkState> kept,
                                                     const std::optional<PublicKey>& oracle) EXCLUDES(mux, ownWalkMu);

  // Serialises walks of this node's own chain; taken before mux.
  Mutex ownWalkMu;
  // Declared before the fields it guards, so the annotations can name it.
  Mutex mux;
  ChainList chain GUARDED_BY(mux);
  const std::string blockchainAddress;
  const uint16_t port = 0;
  // The checkpoint keys and the mined-block hook are set during assembly,
  // before any other task runs, and only read afterwards.
  std::function<void()> blockMinedHook;
  int64_t currentDifficulty GUARDED_BY(mux) = MINING_DIFFICULTY;
  int64_t lastMiningTime GUARDED_BY(mux) = 0;
  const std::string dataFile;
  // The pool, on disk beside the chain file (in memory only without one).
  // Changed only under mux; read under its own lock.
  TxPool pool;
  // The chain file on disk and what is known of it (where appends go).
  ChainFile chainFile GUARDED_BY(mux);
  // Hashes of every transaction in the chain or the pool.
  SeenSet seenTransactions GUARDED_BY(mux);
  // The senders' keys admission has read (their points and addresses).
  KeyCache admissionKeys GUARDED_BY(mux);
  std::optional<varnak::Checkpoint> checkpoint GUARDED_BY(mux);
  std::optional<PrivateKey> checkpointPrivateKey;
  std::optional<PublicKey> checkpointPublicKey;
  std::optional<PublicKey> gameOraclePublicKey GUARDED_BY(mux);
  // landOwner, capitalOf, itemOwner, itemKind, itemMinter, playMinted, gamePoolAccrued
  GameState game GUARDED_BY(mux);
  // Confirmed balances, in step with the chain.
  BalanceIndex balances GUARDED_BY(mux);
  // The explorer's index (blocks by height and hash, transactions by hash and
  // by address), in step with the chain.
  AddressIndex addresses GUARDED_BY(mux);
  // The block rewards this node's address received, in step with the chain,
  // for the mining statistics.
  int64_t rewardsToMeCount GUARDED_BY(mux) = 0;
  int64_t rewardsToMeSum GUARDED_BY(mux) = 0;
  // The validation state of this node's chain (or of a prefix of it, after a
  // block was mined), made when first needed and replaced by the state of an
  // adopted chain. Immutable and shared: readers copy the pointer under the
  // lock and use it without.
  std::shared_ptr<const ChainWalkState> ownWalk GUARDED_BY(mux);
  // The state ownWalk replaced last: a fork a block or a few below our tip
  // continues from it.
  std::shared_ptr<const ChainWalkState> ownWalkBefore GUARDED_BY(mux);
  // Counts appended blocks and reorganisations at each publication.
  ChainMetrics chainMetrics GUARDED_BY(mux);
  // The tip of this node's chain when that chain last failed the walk: not
  // walked again while the tip is the same.
  BlockPtr ownWalkRefusedTip GUARDED_BY(mux);
  // The work of the chain's first workLength blocks, ending in workTip.
  BigInt workTotal GUARDED_BY(mux);
  size_t workLength GUARDED_BY(mux) = 0;
  BlockPtr workTip GUARDED_BY(mux);
  std::atomic<int64_t> hashAttempts{0};
  std::atomic<std::shared_ptr<const MiningStats>> statsCache;
  // Written only under mux (publishTipLocked), read without it (Tip).
  std::atomic<std::shared_ptr<const TipSnapshot>> tipSnapshot;

  std::function<void()> miningHookForTest;
  Mutex rndMu;
  std::mt19937_64 rnd GUARDED_BY(rndMu);
  MiningLoop miningLoop;
  SharedRun miningRun;
};

}  // namespace varnak
