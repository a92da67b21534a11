// Chain validation: a chain mined by the ledger itself (difficulty 1, game
// fork at 4, economy fork at 10) holding every kind of transaction is valid;
// each row of the table changes it in one way, re-mines the changed block and
// re-links the blocks after it, and states the verdict.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/amount.h"
#include "ledger/forks.h"
#include "ledger/game.h"
#include "ledger/h3.h"
#include "ledger/validation.h"
#include "ledger_fixture.h"
#include "support/chain_builder.h"

namespace varnak {

void PrintTo(const ChainVerdict& v, std::ostream* os) {
  *os << "chain reason " << static_cast<int>(v.reason) << ", transaction reason " << static_cast<int>(v.tx) << " ("
      << RefusalLogLine(v.tx) << ")";
}

namespace {

using testing::Account;
using testing::Signed;
using testing::SignedRecord;
constexpr int64_t V = UNITS_PER_VARNAK;
constexpr int64_t GAME_FORK = 4;
constexpr int64_t ECONOMY_FORK = 10;
constexpr size_t TIP = 12;

const std::string CELL_X = "8928308280fffff";  // the miner's capital
const std::string CELL_Y = "8928308280bffff";  // claimed by the miner, then given to Bob
const std::string CELL_Z = "89283082807ffff";  // never claimed

std::string Land(const std::string& cell) { return "{\"h3\":\"" + cell + "\"}"; }

// The chain every row starts from, mined once for the whole suite:
//   1      reward only
//   2      Alice -> Bob 10 VARNAK, fee 1000 units
//   3      Alice -> Carol 1 VARNAK (the last block below the game fork)
//   4      Alice claims X (her capital) and Y, mints an item; Bob -> Carol 2 VARNAK
//   5      Alice gives Y and the item to Bob; the oracle pays Carol 1 VARNAK
//   6..9   rewards only
//   10..12 rewards only, under the economy rules
struct BaseChain {
  Account alice = Account::New();  // the miner
  Account bob = Account::New();
  Account carol = Account::New();
  Account dave = Account::New();  // owns nothing
  PrivateKey oracle = GeneratePrivateKey();
  PrivateKey stranger = GeneratePrivateKey();
  ChainList blocks;
  std::string itemId;
  int64_t now = 0;  // the clock the rows are judged at
};

BaseChain* base = nullptr;

TxArgs PlayReward(const PrivateKey& key, const std::string& recipient, int64_t value) {
  return testing::SignedBy(key, std::string(GAME_ORACLE_SENDER), recipient, value, 0, std::string(TX_TYPE_PLAY_REWARD),
                           "{\"game\":\"run\"}");
}

void BuildBase(BaseChain& b) {
  auto ledger = testing::NewLedger(b.alice.address);
  ledger->SetGameOracleKey(b.oracle.pub);
  const std::string burn(BURN_ADDRESS);
  auto admit = [&](const TxArgs& tx) { ASSERT_TRUE(ledger->AddTypedTransaction(tx)); };
  testing::MineBlocks(*ledger, 1);
  admit(Signed(b.alice, b.bob.address, 10 * V, 1000));
  testing::MineBlocks(*ledger, 1);
  admit(Signed(b.alice, b.carol.address, 1 * V));
  testing::MineBlocks(*ledger, 1);
  admit(Signed(b.alice, burn, CLAIM_FEE, 0, "claim_hex", Land(CELL_X)));
  admit(Signed(b.alice, burn, CLAIM_FEE, 0, "claim_hex", Land(CELL_Y)));
  admit(Signed(b.alice, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"sword\"}"));
  admit(Signed(b.bob, b.carol.address, 2 * V));
  testing::MineBlocks(*ledger, 1);
  b.itemId = ledger->GetBlocks()[4]->Transactions()[3]->HashStr();
  admit(Signed(b.alice, b.bob.address, 0, 0, "transfer_hex", Land(CELL_Y)));
  admit(Signed(b.alice, b.bob.address, 0, 0, "transfer_item", "{\"item\":\"" + b.itemId + "\"}"));
  admit(PlayReward(b.oracle, b.carol.address, 1 * V));
  testing::MineBlocks(*ledger, static_cast<int>(TIP) - 4);
  b.blocks = ledger->GetBlocks();
  b.now = NowNanos();
}

// --- Edits: each changes one block and re-seals the chain from it ----------

void Reseal(ChainList& c, size_t from, size_t keepLink = SIZE_MAX) {
  ASSERT_TRUE(testing::Reseal(c, from, keepLink)) << "no nonce found";
}

// Appends records to block h, adds their fees to its reward, re-seals.
void Append(ChainList& c, size_t h, std::vector<TransactionPtr> txs) {
  for (auto& t : txs) c[h]->transactions.push_back(std::move(t));
  c[h]->hasTransactions = true;
  testing::FixReward(*c[h], static_cast<int64_t>(h));
  Reseal(c, h);
}

// Edits transaction k of block h (on a copy of the record), then re-seals.
void EditTx(ChainList& c, size_t h, size_t k, const std::function<void(Transaction&)>& edit) {
  auto t = testing::CopyTx(c[h]->transactions[k]);
  edit(*t);
  c[h]->transactions[k] = t;
  Reseal(c, h);
}

TransactionPtr Pay(const Account& from, const std::string& to, int64_t value, int64_t fee = 0) {
  return SignedRecord(from.key, from.address, to, value, fee, NowNanos());
}
TransactionPtr Claim(const Account& from, const std::string& cell) {
  return SignedRecord(from.key, from.address, std::string(BURN_ADDRESS), CLAIM_FEE, 0, NowNanos(), "claim_hex",
                      Land(cell));
}
TransactionPtr GiveCell(const Account& from, const std::string& to, const std::string& cell) {
  return SignedRecord(from.key, from.address, to, 0, 0, NowNanos(), "transfer_hex", Land(cell));
}
TransactionPtr GiveItem(const Account& from, const std::string& to, const std::string& item) {
  return SignedRecord(from.key, from.address, to, 0, 0, NowNanos(), "transfer_item", "{\"item\":\"" + item + "\"}");
}
TransactionPtr Reward(const PrivateKey& key, const std::string& to, int64_t value) {
  return SignedRecord(key, std::string(GAME_ORACLE_SENDER), to, value, 0, NowNanos(), "play_reward", "{}");
}

// The game pool accrued through height h.
int64_t BudgetThrough(int64_t h) {
  int64_t sum = 0;
  for (int64_t i = GAME_FORK; i <= h; ++i) sum += gamePoolForHeight(i);
  return sum;
}

// Lowers block 9's timestamp below most of its predecessors (nothing checks
// it below the economy fork), so block 10's predecessor is older than the
// median time past, then sets block 10 to that median plus delta.
void TimestampAtMedianTimePast(ChainList& c, int64_t delta) {
  c[9]->timestamp = c[1]->timestamp - 1;
  const int64_t mtp = medianTimePast(std::span<const BlockPtr>(c.data(), 10));
  ASSERT_GT(mtp, c[9]->timestamp);
  c[10]->timestamp = mtp + delta;
  Reseal(c, 9);
}

const ChainVerdict kValid{};
ChainVerdict Chain(ChainRefusal reason) { return {reason, TxRefusal::kNone}; }
ChainVerdict Tx(TxRefusal reason) { return {ChainRefusal::kTransaction, reason}; }

struct Mutation {
  const char* name;
  std::function<void(ChainList&, const BaseChain&)> apply;
  ChainVerdict want;
  bool withOracle = true;
};

const std::vector<Mutation>& Mutations() {
  static const std::vector<Mutation> rows = {
      {"Unchanged", [](ChainList&, const BaseChain&) {}, kValid},
      {"EmptyChain", [](ChainList& c, const BaseChain&) { c.clear(); }, Chain(ChainRefusal::kEmpty)},
      {"GenesisOnly", [](ChainList& c, const BaseChain&) { c.resize(1); }, kValid},
      {"GenesisWithATransaction",
       [](ChainList& c, const BaseChain& b) {
         c[0]->transactions = {testing::RewardRecord(b.alice.address, 0, 1)};
         c[0]->hasTransactions = true;
         Reseal(c, 1);
       },
       Chain(ChainRefusal::kGenesisTransactions)},
      {"GenesisWithAnEmptyListInsteadOfNull",
       [](ChainList& c, const BaseChain&) {
         c[0]->transactions.clear();
         c[0]->hasTransactions = true;
         Reseal(c, 1);
       },
       kValid},
      {"BrokenLink",
       [](ChainList& c, const BaseChain&) {
         c[6]->previousHash[0] ^= 1;
         Reseal(c, 6, 6);
       },
       Chain(ChainRefusal::kBrokenLink)},
      {"BlockReplacedBeneathUnchangedSuccessors",
       [](ChainList& c, const BaseChain&) {
         // Another nonce that meets block 3's proof; block 4 still names the old block 3.
         const int64_t first = c[3]->nonce + 1;
         for (c[3]->nonce = first; c[3]->nonce < first + (1 << 16); ++c[3]->nonce)
           if (blockPoWValid(*c[3], 3)) break;
         ASSERT_TRUE(blockPoWValid(*c[3], 3));
       },
       Chain(ChainRefusal::kBrokenLink)},
      {"ProofNotMet",
       [](ChainList& c, const BaseChain&) {
         ASSERT_TRUE(testing::Unmine(*c[7], 7));
         Reseal(c, 8);
       },
       Chain(ChainRefusal::kProofNotMet)},
      {"OtherDifficultyBelowTheEconomyForkIsNotCompared",
       [](ChainList& c, const BaseChain&) {
         c[7]->difficulty = 2;
         Reseal(c, 7);
       },
       kValid},
      {"WrongDifficultyFromTheEconomyFork",
       [](ChainList& c, const BaseChain&) {
         // A canonical, harder target that the proof meets, but not the one
         // the schedule gives; the later blocks carry it on as the schedule says.
         for (size_t h = ECONOMY_FORK; h <= TIP; ++h) c[h]->difficulty = 0x20080000;
         Reseal(c, ECONOMY_FORK);
       },
       Chain(ChainRefusal::kWrongDifficulty)},
      {"TimestampEqualToTheMedianTimePast", [](ChainList& c, const BaseChain&) { TimestampAtMedianTimePast(c, 0); },
       Chain(ChainRefusal::kBadTimestamp)},
      {"TimestampJustAboveTheMedianTimePast",
       [](ChainList& c, const BaseChain&) { TimestampAtMedianTimePast(c, 1); }, kValid},
      {"TimestampEqualToThePredecessor",
       [](ChainList& c, const BaseChain&) {
         c[11]->timestamp = c[10]->timestamp;
         Reseal(c, 11);
       },
       Chain(ChainRefusal::kBadTimestamp)},
      {"TimestampTwoHoursAhead",
       [](ChainList& c, const BaseChain& b) {
         c[TIP]->timestamp = b.now + MAX_FUTURE_NS;
         Reseal(c, TIP);
       },
       kValid},
      {"TimestampTwoHoursAndOneNanosecondAhead",
       [](ChainList& c, const BaseChain& b) {
         c[TIP]->timestamp = b.now + MAX_FUTURE_NS + 1;
         Reseal(c, TIP);
       },
       Chain(ChainRefusal::kBadTimestamp)},
      {"NoReward",
       [](ChainList& c, const BaseChain&) {
         c[6]->transactions.clear();
         Reseal(c, 6);
       },
       Chain(ChainRefusal::kRewardCount)},
      {"TwoRewards",
       [](ChainList& c, const BaseChain& b) {
         // Each of the right amount, so only their number is wrong.
         c[6]->transactions.push_back(testing::RewardRecord(b.alice.address, minerRewardForHeight(6), NowNanos()));
         Reseal(c, 6);
       },
       Chain(ChainRefusal::kRewardCount)},
      {"RewardOneUnitMore", [](ChainList& c, const BaseChain&) { EditTx(c, 6, 0, [](Transaction& t) { t.value += 1; }); },
       Chain(ChainRefusal::kRewardValue)},
      {"RewardWithoutTheBlockFees",
       [](ChainList& c, const BaseChain&) { EditTx(c, 2, 0, [](Transaction& t) { t.value -= 1000; }); }, Chain(ChainRefusal::kRewardValue)},
      {"RewardWithAFee", [](ChainList& c, const BaseChain&) { EditTx(c, 6, 0, [](Transaction& t) { t.fee = 1; }); },
       Chain(ChainRefusal::kRewardForm)},
      {"RewardWithAType",
       [](ChainList& c, const BaseChain&) { EditTx(c, 6, 0, [](Transaction& t) { t.MutableTxType() = "play_reward"; }); },
       Chain(ChainRefusal::kRewardForm)},
      {"RewardWithAPayload",
       [](ChainList& c, const BaseChain&) { EditTx(c, 6, 0, [](Transaction& t) { t.MutablePayload() = "{}"; }); }, Chain(ChainRefusal::kRewardForm)},
      {"RewardWithAPublicKey",
       [](ChainList& c, const BaseChain& b) {
         EditTx(c, 6, 0, [&](Transaction& t) { t.MutableSenderPublicKey() = PublicKeyToString(b.alice.key.pub); });
       },
       Chain(ChainRefusal::kRewardForm)},
      {"RewardWithASignature",
       [](ChainList& c, const BaseChain& b) {
         const std::string sig = Sign(b.alice.key, Sha256(c[6]->transactions[0]->SigningPayload()))->String();
         EditTx(c, 6, 0, [&](Transaction& t) { t.MutableSignature() = sig; });
       },
       Chain(ChainRefusal::kRewardForm)},
      {"RewardToATextThatIsNoAddress",
       [](ChainList& c, const BaseChain&) { EditTx(c, 6, 0, [](Transaction& t) { t.recipientBlockchainAddress = "x"; }); },
       kValid},
      {"ReplayAtTheGameFork",
       [](ChainList& c, const BaseChain&) { Append(c, 5, {c[4]->transactions[4]}); }, Tx(TxRefusal::kReplay)},
      {"RewardReplayedAtTheGameFork",
       [](ChainList& c, const BaseChain&) {
         // Blocks 4 and 5 pay the same reward, so block 4's record fits block 5.
         c[5]->transactions[0] = c[4]->transactions[0];
         Reseal(c, 5);
       },
       Tx(TxRefusal::kReplay)},
      {"ReplayBelowTheGameFork", [](ChainList& c, const BaseChain&) { Append(c, 3, {c[2]->transactions[1]}); }, kValid},
      {"ReplayFromBelowTheGameForkIntoIt",
       [](ChainList& c, const BaseChain&) { Append(c, 4, {c[3]->transactions[1]}); }, kValid},
      {"TypedTransactionBelowTheGameFork",
       [](ChainList& c, const BaseChain& b) { Append(c, 3, {Claim(b.alice, CELL_Z)}); }, Tx(TxRefusal::kTypedBeforeGameFork)},
      {"UnknownType",
       [](ChainList& c, const BaseChain& b) {
         Append(c, 6, {SignedRecord(b.alice.key, b.alice.address, b.carol.address, V, 0, NowNanos(), "gift", "")});
       },
       Tx(TxRefusal::kUnknownType)},
      {"ClaimOfAFreeCell", [](ChainList& c, const BaseChain& b) { Append(c, 6, {Claim(b.bob, CELL_Z)}); }, kValid},
      {"DoubleClaim", [](ChainList& c, const BaseChain& b) { Append(c, 6, {Claim(b.bob, CELL_X)}); }, Tx(TxRefusal::kLandOwned)},
      {"DoubleClaimInOneBlock",
       [](ChainList& c, const BaseChain& b) { Append(c, 6, {Claim(b.bob, CELL_Z), Claim(b.alice, CELL_Z)}); }, Tx(TxRefusal::kLandOwned)},
      {"ClaimOfTheSameCellWrittenInUpperCase",
       [](ChainList& c, const BaseChain& b) { Append(c, 6, {Claim(b.bob, "8928308280FFFFF")}); }, kValid},
      {"CapitalTransfer",
       [](ChainList& c, const BaseChain& b) { Append(c, 6, {GiveCell(b.alice, b.carol.address, CELL_X)}); }, Tx(TxRefusal::kCapitalTransfer)},
      {"TransferOfAReceivedCell",
       [](ChainList& c, const BaseChain& b) { Append(c, 6, {GiveCell(b.bob, b.carol.address, CELL_Y)}); }, kValid},
      {"TransferOfACellGivenAway",
       [](ChainList& c, const BaseChain& b) { Append(c, 6, {GiveCell(b.alice, b.carol.address, CELL_Y)}); }, Tx(TxRefusal::kLandNotSenders)},
      {"ItemTransferByItsOwner",
       [](ChainList& c, const BaseChain& b) { Append(c, 6, {GiveItem(b.bob, b.carol.address, b.itemId)}); }, kValid},
      {"ItemTransferByItsFormerOwner",
       [](ChainList& c, const BaseChain& b) { Append(c, 6, {GiveItem(b.alice, b.carol.address, b.itemId)}); }, Tx(TxRefusal::kItemNotSenders)},
      {"PlayRewardsUpToTheBudget",
       [](ChainList& c, const BaseChain& b) {
         // Block 6's own share counts; 1 VARNAK was paid in block 5.
         Append(c, 6, {Reward(b.oracle, b.dave.address, BudgetThrough(6) - 1 * V)});
       },
       kValid},
      {"PlayRewardsOverTheBudget",
       [](ChainList& c, const BaseChain& b) {
         Append(c, 6, {Reward(b.oracle, b.dave.address, BudgetThrough(6) - 1 * V + 1)});
       },
       Tx(TxRefusal::kRewardBudget)},
      {"PlayRewardWithoutAnOracleKey", [](ChainList&, const BaseChain&) {}, Tx(TxRefusal::kNoOracleKey), /*withOracle=*/false},
      {"PlayRewardSignedByAnotherKey",
       [](ChainList& c, const BaseChain& b) {
         c[5]->transactions[3] = Reward(b.stranger, b.carol.address, 1 * V);
         Reseal(c, 5);
       },
       Tx(TxRefusal::kRewardNotOracle)},
      {"SpendOfCoinsReceivedEarlierInTheSameBlock",
       [](ChainList& c, const BaseChain& b) {
         Append(c, 6, {Pay(b.alice, b.dave.address, 3 * V), Pay(b.dave, b.carol.address, 1 * V, 500)});
       },
       kValid},
      {"SpendBeforeTheCoinsArrive",
       [](ChainList& c, const BaseChain& b) {
         Append(c, 6, {Pay(b.dave, b.carol.address, 1 * V), Pay(b.alice, b.dave.address, 3 * V)});
       },
       Tx(TxRefusal::kNotEnoughBalance)},
      {"SpendOfTheMinersRewardInItsOwnBlock",
       [](ChainList& c, const BaseChain& b) {
         // Dave mines block 6 (its reward is credited first) and spends it at once.
         EditTx(c, 6, 0, [&](Transaction& t) { t.recipientBlockchainAddress = b.dave.address; });
         Append(c, 6, {Pay(b.dave, b.carol.address, minerRewardForHeight(6) - 7, 7)});
       },
       kValid},
      {"SignedFieldChanged",
       [](ChainList& c, const BaseChain&) { EditTx(c, 2, 1, [](Transaction& t) { t.value += 1; }); }, Tx(TxRefusal::kBadSignature)},
      {"KeyOfAnotherAddress",
       [](ChainList& c, const BaseChain& b) {
         Append(c, 6, {SignedRecord(b.bob.key, b.alice.address, b.carol.address, V, 0, NowNanos())});
       },
       Tx(TxRefusal::kKeyNotSender)},
  };
  return rows;
}

class ValidationSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ResetForkHeightsForTest(GAME_FORK, ECONOMY_FORK);
    base = new BaseChain;
    BuildBase(*base);
    ResetForkHeightsForTest();
  }
  static void TearDownTestSuite() {
    delete base;
    base = nullptr;
  }
  void SetUp() override {
    ResetForkHeightsForTest(GAME_FORK, ECONOMY_FORK);
    ASSERT_EQ(base->blocks.size(), TIP + 1) << "the base chain was not built";
  }
  void TearDown() override { ResetForkHeightsForTest(); }
};

class ValidationTest : public ValidationSuite, public ::testing::WithParamInterface<Mutation> {};

TEST_P(ValidationTest, Verdict) {
  const Mutation& row = GetParam();
  ChainList c = testing::CopyChain(base->blocks);
  row.apply(c, *base);
  if (HasFatalFailure()) return;
  const std::optional<PublicKey> oracle = row.withOracle ? std::optional<PublicKey>(base->oracle.pub) : std::nullopt;
  const ChainVerdict got = JudgeChainAt(c, oracle, base->now);
  EXPECT_EQ(got, row.want);
  EXPECT_EQ(ValidChainWithOracleAt(c, oracle, base->now), got.ok());
}

INSTANTIATE_TEST_SUITE_P(Mutations, ValidationTest, ::testing::ValuesIn(Mutations()),
                         [](const ::testing::TestParamInfo<Mutation>& info) { return std::string(info.param.name); });

// --- Continuing the kept state of a chain ------------------------------------

// The state of the unchanged chain's first `length` blocks, reached in two
// walks (the second continuing the first, as a ledger carries its state from
// one adopted chain to the next); null when that prefix fails.
std::shared_ptr<const ChainWalkState> StateOfBasePrefix(size_t length, const std::optional<PublicKey>& oracle) {
  const ChainList& all = base->blocks;
  const size_t half = std::max<size_t>(1, length / 2);
  const ChainJudgement first = JudgeChainFromAt(ChainList(all.begin(), all.begin() + half), nullptr, oracle, base->now);
  if (!first.verdict.ok()) return nullptr;
  return JudgeChainFromAt(ChainList(all.begin(), all.begin() + length), first.state, oracle, base->now).state;
}

// True when the candidate begins with the unchanged chain's first `length` blocks.
bool BeginsWithBase(const ChainList& c, size_t length) {
  if (c.size() < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (!c[i] || !SameBlock(*c[i], *base->blocks[i])) return false;
  return true;
}

// The same candidate given as the kept state's blocks and the new ones, with
// the shortest window the rules allow (so that the walk reads a part of the
// chain from height length - 11 on) and with the usual one: the same verdict,
// the same hashes, a state of the same blocks, and only the new ones walked.
void ExpectContinuationAgrees(const ChainList& c, const std::shared_ptr<const ChainWalkState>& kept, size_t length,
                              const std::optional<PublicKey>& oracle, const ChainJudgement& whole,
                              const WalkedHashes& wholeHashes) {
  const ChainList more(c.begin() + static_cast<std::ptrdiff_t>(length), c.end());
  for (const size_t window : {kContinuationWindowMin, kContinuationWindow}) {
    const uint64_t before = BlocksWalkedForTest();
    WalkedHashes hashes;
    hashes.blocks.push_back(Hash32{});
    const ChainJudgement got = JudgeContinuationAt(kept, more, oracle, base->now, &hashes, window);
    EXPECT_EQ(BlocksWalkedForTest() - before, more.size()) << length << " window " << window;
    EXPECT_EQ(got.verdict, whole.verdict) << length << " window " << window;
    ASSERT_EQ(got.state != nullptr, whole.state != nullptr) << length << " window " << window;
    if (!got.state) {
      EXPECT_TRUE(hashes.blocks.empty() && hashes.transactions.empty()) << length;
      continue;
    }
    const CoveredBlocks& blocks = WalkedChain(*got.state);
    ASSERT_EQ(blocks.size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(SameBlock(*blocks[i], *c[i])) << length << " block " << i;
    if (!more.empty()) {
      EXPECT_EQ(hashes.firstBlock, wholeHashes.firstBlock) << length;
      EXPECT_EQ(hashes.blocks, wholeHashes.blocks) << length;
      EXPECT_EQ(hashes.transactions, wholeHashes.transactions) << length;
    }
  }
}

// Judges c from the kept state of every prefix of the unchanged chain and
// expects the whole walk's verdict; where c begins with that prefix, only the
// blocks after it are walked.
void ExpectContinuedWalksAgree(const ChainList& c, const std::optional<PublicKey>& oracle, bool baseValid) {
  const ChainVerdict whole = JudgeChainAt(c, oracle, base->now);
  for (size_t length = 1; length <= TIP + 1; ++length) {
    const auto kept = StateOfBasePrefix(length, oracle);
    if (baseValid) {
      ASSERT_TRUE(kept) << "the first " << length << " blocks of the unchanged chain failed";
      ASSERT_EQ(WalkedBlocks(*kept), length);
    }
    const uint64_t before = BlocksWalkedForTest();
    WalkedHashes hashes;
    hashes.blocks.push_back(Hash32{});  // what a walk must replace
    const ChainJudgement got = JudgeChainFromAt(c, kept, oracle, base->now, &hashes);
    const uint64_t walked = BlocksWalkedForTest() - before;
    EXPECT_EQ(got.verdict, whole) << "continuing the first " << length << " blocks";
    EXPECT_EQ(got.state != nullptr, whole.ok()) << length;
    if (got.state) {
      EXPECT_EQ(WalkedBlocks(*got.state), c.size());
    }
    // An accepted walk leaves the hashes of exactly the blocks it walked and
    // their transactions, as the records give them; any other leaves none.
    if (got.state && walked > 0) {
      ASSERT_EQ(hashes.firstBlock, c.size() - walked) << length;
      ASSERT_EQ(hashes.blocks.size(), walked) << length;
      std::vector<Hash32> txs;
      for (size_t i = hashes.firstBlock; i < c.size(); ++i) {
        EXPECT_EQ(hashes.blocks[i - hashes.firstBlock], c[i]->Hash()) << length << " block " << i;
        for (const auto& t : c[i]->Transactions()) txs.push_back(t->Hash());
      }
      EXPECT_EQ(hashes.transactions, txs) << length;
    } else {
      EXPECT_TRUE(hashes.blocks.empty()) << length;
      EXPECT_TRUE(hashes.transactions.empty()) << length;
    }
    if (kept && BeginsWithBase(c, length)) {
      EXPECT_EQ(walked, c.size() - length) << length;
      ExpectContinuationAgrees(c, kept, length, oracle, got, hashes);
    }
  }
}

// Each row's chain, judged from the state of each prefix of the unchanged
// chain: the fault lies in the new blocks, or in the old part when the row
// changed a block the state covers (then the whole chain is walked).
TEST_P(ValidationTest, ContinuedWalkGivesTheWholeWalksVerdict) {
  const Mutation& row = GetParam();
  ChainList c = testing::CopyChain(base->blocks);
  row.apply(c, *base);
  if (HasFatalFailure()) return;
  const std::optional<PublicKey> oracle = row.withOracle ? std::optional<PublicKey>(base->oracle.pub) : std::nullopt;
  ASSERT_EQ(JudgeChainAt(c, oracle, base->now), row.want);
  ExpectContinuedWalksAgree(c, oracle, row.withOracle);
}

// Blocks added after the unchanged chain's tip, each row with one fault in them.
struct Extension {
  const char* name;
  std::function<void(ChainList&, const BaseChain&)> extend;
  ChainVerdict want;
};

void Grow(ChainList& c, const std::vector<TransactionPtr>& txs = {}) {
  ASSERT_TRUE(testing::AppendBlock(c, base->dave.address, txs)) << "no nonce found";
}

const std::vector<Extension>& Extensions() {
  static const std::vector<Extension> rows = {
      {"TwoValidBlocks",
       [](ChainList& c, const BaseChain& b) {
         Grow(c, {Pay(b.alice, b.dave.address, 2 * V)});
         Grow(c, {Pay(b.dave, b.carol.address, 1 * V, 5)});
       },
       kValid},
      {"BrokenLink",
       [](ChainList& c, const BaseChain&) {
         Grow(c);
         Grow(c);
         c.back()->previousHash[3] ^= 1;
         ASSERT_TRUE(testing::Remine(*c.back(), static_cast<int64_t>(c.size() - 1)));
       },
       Chain(ChainRefusal::kBrokenLink)},
      {"RewardOneUnitMore",
       [](ChainList& c, const BaseChain&) {
         Grow(c);
         EditTx(c, c.size() - 1, 0, [](Transaction& t) { t.value += 1; });
       },
       Chain(ChainRefusal::kRewardValue)},
      {"DoubleSpend",
       [](ChainList& c, const BaseChain& b) {
         // Dave holds his two rewards; the same sum spent twice.
         Grow(c);
         Grow(c, {Pay(b.dave, b.carol.address, 2 * minerRewardForHeight(13)),
                  Pay(b.dave, b.bob.address, 2 * minerRewardForHeight(13))});
       },
       Tx(TxRefusal::kNotEnoughBalance)},
      {"ReplayOfAnOldTransaction",
       [](ChainList& c, const BaseChain&) { Grow(c, {c[4]->transactions[4]}); }, Tx(TxRefusal::kReplay)},
      {"BadSignature",
       [](ChainList& c, const BaseChain& b) {
         auto t = Pay(b.alice, b.carol.address, 1 * V);
         t->MutableSignature()[7] = t->MutableSignature()[7] == '0' ? '1' : '0';
         Grow(c, {t});
       },
       Tx(TxRefusal::kBadSignature)},
      {"ClaimOfAnOwnedCell", [](ChainList& c, const BaseChain& b) { Grow(c, {Claim(b.bob, CELL_X)}); },
       Tx(TxRefusal::kLandOwned)},
      {"ClaimOfAFreeCell", [](ChainList& c, const BaseChain& b) { Grow(c, {Claim(b.bob, CELL_Z)}); }, kValid},
      {"CapitalTransfer",
       [](ChainList& c, const BaseChain& b) { Grow(c, {GiveCell(b.alice, b.carol.address, CELL_X)}); },
       Tx(TxRefusal::kCapitalTransfer)},
      {"TransferOfACellGivenAway",
       [](ChainList& c, const BaseChain& b) { Grow(c, {GiveCell(b.alice, b.carol.address, CELL_Y)}); },
       Tx(TxRefusal::kLandNotSenders)},
      {"ItemTransferByItsOwner",
       [](ChainList& c, const BaseChain& b) { Grow(c, {GiveItem(b.bob, b.carol.address, b.itemId)}); }, kValid},
      {"ItemTransferByItsFormerOwner",
       [](ChainList& c, const BaseChain& b) { Grow(c, {GiveItem(b.alice, b.carol.address, b.itemId)}); },
       Tx(TxRefusal::kItemNotSenders)},
      {"PlayRewardsUpToTheBudget",
       [](ChainList& c, const BaseChain& b) { Grow(c, {Reward(b.oracle, b.dave.address, BudgetThrough(13) - 1 * V)}); },
       kValid},
      {"PlayRewardsOverTheBudget",
       [](ChainList& c, const BaseChain& b) {
         Grow(c, {Reward(b.oracle, b.dave.address, BudgetThrough(13) - 1 * V + 1)});
       },
       Tx(TxRefusal::kRewardBudget)},
      {"TimestampTooFarAhead",
       [](ChainList& c, const BaseChain& b) {
         Grow(c);
         c.back()->timestamp = b.now + MAX_FUTURE_NS + 1;
         ASSERT_TRUE(testing::Remine(*c.back(), static_cast<int64_t>(c.size() - 1)));
       },
       Chain(ChainRefusal::kBadTimestamp)},
  };
  return rows;
}

class ExtensionTest : public ValidationSuite, public ::testing::WithParamInterface<Extension> {};

TEST_P(ExtensionTest, ContinuedWalkGivesTheWholeWalksVerdict) {
  const Extension& row = GetParam();
  ChainList c = testing::CopyChain(base->blocks);
  row.extend(c, *base);
  if (HasFatalFailure()) return;
  ASSERT_EQ(JudgeChainAt(c, base->oracle.pub, base->now), row.want);
  ExpectContinuedWalksAgree(c, base->oracle.pub, true);
}

INSTANTIATE_TEST_SUITE_P(Extensions, ExtensionTest, ::testing::ValuesIn(Extensions()),
                         [](const ::testing::TestParamInfo<Extension>& info) { return std::string(info.param.name); });

// A state walked under another oracle key or other fork heights is not
// continued: the candidate is walked whole under the present ones.
TEST_F(ValidationSuite, KeptStateOfOtherRulesIsNotContinued) {
  ChainList c = testing::CopyChain(base->blocks);
  Grow(c);
  const auto kept = StateOfBasePrefix(TIP + 1, base->oracle.pub);
  ASSERT_TRUE(kept);
  for (const std::optional<PublicKey>& other : {std::optional<PublicKey>(), std::optional<PublicKey>(base->stranger.pub)}) {
    const uint64_t before = BlocksWalkedForTest();
    const ChainJudgement got = JudgeChainFromAt(c, kept, other, base->now);
    EXPECT_EQ(got.verdict, JudgeChainAt(c, other, base->now));
    EXPECT_FALSE(got.verdict.ok());
    EXPECT_EQ(BlocksWalkedForTest() - before, 2 * (c.size() - 1));  // both walks whole
  }
  // Typed transactions in block 4 break the rules when the game fork is later.
  ResetForkHeightsForTest(GAME_FORK + 1, ECONOMY_FORK);
  const ChainJudgement got = JudgeChainFromAt(c, kept, base->oracle.pub, base->now);
  EXPECT_EQ(got.verdict, Tx(TxRefusal::kTypedBeforeGameFork));
  EXPECT_EQ(got.verdict, JudgeChainAt(c, base->oracle.pub, base->now));
}

// The ledger judges a candidate that extends its chain from the kept state
// of that chain: made by one walk the first time, carried to each adopted
// chain, continued over a block mined here, and replaced by a reorg.
TEST_F(ValidationSuite, LedgerWalksOnlyTheBlocksAnExtensionAdds) {
  auto ledger = testing::NewLedger(base->alice.address);
  ledger->SetGameOracleKey(base->oracle.pub);
  testing::MineBlocks(*ledger, 3);
  auto extended = [&](int blocks, const std::vector<TransactionPtr>& txs = {}) {
    ChainList c = ledger->GetBlocks();
    for (int i = 0; i < blocks; ++i) EXPECT_TRUE(testing::AppendBlock(c, base->dave.address, i == 0 ? txs : std::vector<TransactionPtr>{}));
    return c;
  };
  auto judge = [&](const ChainList& c, ChainAdoption want, uint64_t wantWalked, const char* step) {
    const uint64_t before = BlocksWalkedForTest();
    EXPECT_EQ(ledger->JudgeChain(c), want) << step;
    EXPECT_EQ(BlocksWalkedForTest() - before, wantWalked) << step;
    const ChainList now = ledger->GetBlocks();
    if (want == ChainAdoption::kAdopted) {
      ASSERT_EQ(now.size(), c.size()) << step;
      for (size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(SameBlock(*now[i], *c[i])) << step << ", block " << i;
    }
  };
  using CV = ChainAdoption;
  // Our 4 blocks walked once (from block 1), then the 2 new ones.
  judge(extended(2), CV::kAdopted, 3 + 2, "first extension");
  judge(extended(1), CV::kAdopted, 1, "extension of the adopted chain");
  judge(extended(1, {Pay(base->dave, base->carol.address, 1000 * V)}), CV::kRefused, 1, "faulty extension");
  judge(extended(1, {ledger->GetBlocks()[5]->Transactions()[0]}), CV::kRefused, 1, "replay in an extension");
  testing::MineBlocks(*ledger, 1);
  judge(extended(1), CV::kAdopted, 1 + 1, "extension after a block mined here");
  // A branch from below our tip with more work: walked whole, then kept.
  ChainList branch = ledger->GetBlocks();
  branch.pop_back();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::AppendBlock(branch, base->carol.address, {}));
  judge(branch, CV::kAdopted, branch.size() - 1, "reorg");
  judge(extended(1), CV::kAdopted, 1, "extension after the reorg");
  EXPECT_EQ(ledger->TipHeight(), static_cast<int64_t>(branch.size()));
}

// A list built in memory may hold null transactions, in the block at our
// tip's height or in a new one: refused, never followed.
TEST_F(ValidationSuite, LedgerRefusesAnExtensionWithANullTransaction) {
  auto ledger = testing::NewLedger(base->alice.address);
  testing::MineBlocks(*ledger, 2);
  const ChainList ours = ledger->GetBlocks();
  for (const size_t at : {ours.size() - 1, ours.size()}) {
    ChainList c = ours;
    ASSERT_TRUE(testing::AppendBlock(c, base->dave.address, {}));
    c[at] = std::make_shared<Block>(*c[at]);
    c[at]->transactions[0] = nullptr;  // in place of the reward, as long as the block was
    EXPECT_EQ(ledger->JudgeChain(c), ChainAdoption::kRefused) << "null in block " << at;
    EXPECT_EQ(JudgeChainAt(c, std::nullopt, NowNanos()), Chain(ChainRefusal::kNullEntry));
    EXPECT_EQ(ledger->TipHeight(), static_cast<int64_t>(ours.size() - 1));
  }
}

// The ledger's own entry point reads the installed oracle key and the clock.
TEST_F(ValidationSuite, LedgerUsesItsOracleKey) {
  auto withKey = testing::NewLedger(base->bob.address);
  withKey->SetGameOracleKey(base->oracle.pub);
  EXPECT_TRUE(withKey->ValidChain(base->blocks));
  auto without = testing::NewLedger(base->bob.address);
  EXPECT_FALSE(without->ValidChain(base->blocks));
  auto otherKey = testing::NewLedger(base->bob.address);
  otherKey->SetGameOracleKey(base->stranger.pub);
  EXPECT_FALSE(otherKey->ValidChain(base->blocks));
}

// A block too far ahead of the clock fails now and passes once the clock
// has caught up.
TEST_F(ValidationSuite, BlockAheadOfTheClockValidatesLater) {
  ChainList c = testing::CopyChain(base->blocks);
  const int64_t minute = 60 * NANOS_PER_SECOND;
  c[TIP]->timestamp = base->now + MAX_FUTURE_NS + minute;
  ASSERT_TRUE(testing::Reseal(c, TIP));
  EXPECT_FALSE(ValidChainWithOracleAt(c, base->oracle.pub, base->now));
  EXPECT_TRUE(ValidChainWithOracleAt(c, base->oracle.pub, base->now + minute));
  EXPECT_FALSE(ValidChainWithOracle(c, base->oracle.pub));  // the real clock is near base->now
}

// Every payment of a long chain has its signature checked, including those
// checked on other threads: one bad signature anywhere fails the chain,
// whether or not the other signatures were found valid before (validation
// remembers valid signatures by transaction hash).
TEST_F(ValidationSuite, BadSignatureAmongManyFailsTheChain) {
  ChainList c = testing::CopyChain(base->blocks);
  std::vector<TransactionPtr> pays;
  for (int i = 0; i < 300; ++i) pays.push_back(Pay(base->alice, base->bob.address, 1 + i));
  Append(c, 6, pays);
  for (bool remembered : {false, true}) {
    for (size_t k : {1u, 150u, 300u}) {
      ForgetVerifiedSignaturesForTest();
      if (remembered) {
        ASSERT_TRUE(ValidChainWithOracleAt(c, base->oracle.pub, base->now));
      }
      ChainList bad = testing::CopyChain(c);
      EditTx(bad, 6, k, [](Transaction& t) { t.MutableSignature()[5] = t.MutableSignature()[5] == '0' ? '1' : '0'; });
      EXPECT_EQ(JudgeChainAt(bad, base->oracle.pub, base->now), Tx(TxRefusal::kBadSignature))
          << "payment " << k << (remembered ? ", others remembered" : "");
      EXPECT_EQ(JudgeChainAt(bad, base->oracle.pub, base->now), Tx(TxRefusal::kBadSignature))
          << "payment " << k << ": a failed signature is not remembered";
      EXPECT_TRUE(ValidChainWithOracleAt(c, base->oracle.pub, base->now));
    }
  }
}

// Signatures are checked on other threads while the walk goes on, in
// batches: the verdict is still the walk's first refusal when there is one,
// and otherwise that of a bad signature, whichever batch holds it and
// whatever the checks found first.
TEST_F(ValidationSuite, SignaturesCheckedBesideTheWalkKeepTheWalksVerdict) {
  ChainList c = testing::CopyChain(base->blocks);
  // Sixty payments in each of blocks 6 to 9: several batches of signatures.
  for (size_t h = 6; h <= 9; ++h) {
    std::vector<TransactionPtr> pays;
    for (int i = 0; i < 60; ++i) pays.push_back(Pay(base->alice, base->bob.address, 1 + i + 100 * static_cast<int>(h)));
    Append(c, h, pays);
  }
  ASSERT_TRUE(ValidChainWithOracleAt(c, base->oracle.pub, base->now));
  const auto breakSignature = [](ChainList& chain, size_t h, size_t k) {
    EditTx(chain, h, k, [](Transaction& t) { t.MutableSignature()[7] = t.MutableSignature()[7] == '0' ? '1' : '0'; });
  };
  const struct {
    const char* name;
    std::function<void(ChainList&)> edit;
    ChainVerdict want;
  } cases[] = {
      {"a bad signature in the first batch", [&](ChainList& x) { breakSignature(x, 6, 1); }, Tx(TxRefusal::kBadSignature)},
      {"a bad signature in the last block", [&](ChainList& x) { breakSignature(x, 9, 60); }, Tx(TxRefusal::kBadSignature)},
      // A block of 300 payments goes over in one batch, checked in runs of 128.
      {"a bad signature in a batch's third run",
       [&](ChainList& x) {
         std::vector<TransactionPtr> more;
         for (int i = 0; i < 240; ++i) more.push_back(Pay(base->alice, base->carol.address, 1 + i));
         Append(x, 6, more);
         breakSignature(x, 6, 280);
       },
       Tx(TxRefusal::kBadSignature)},
      {"bad signatures in two batches",
       [&](ChainList& x) {
         breakSignature(x, 6, 30);
         breakSignature(x, 9, 2);
       },
       Tx(TxRefusal::kBadSignature)},
      {"a bad signature, then a reward one unit too high",
       [&](ChainList& x) {
         breakSignature(x, 6, 3);
         EditTx(x, 9, 0, [](Transaction& t) { t.value += 1; });
       },
       Chain(ChainRefusal::kRewardValue)},
      {"a bad signature, then a payment beyond the balance",
       [&](ChainList& x) {
         breakSignature(x, 7, 5);
         Append(x, 9, {Pay(base->dave, base->bob.address, 1 * V)});
       },
       Tx(TxRefusal::kNotEnoughBalance)},
      {"a bad play reward signature among many payments",
       [&](ChainList& x) {
         auto reward = Reward(base->oracle, base->carol.address, 1);
         reward->MutableSignature()[9] = reward->MutableSignature()[9] == '0' ? '1' : '0';
         Append(x, 8, {reward});
       },
       Tx(TxRefusal::kRewardBadSignature)},
  };
  for (const auto& row : cases) {
    for (bool remembered : {false, true}) {
      ForgetVerifiedSignaturesForTest();
      if (remembered) {
        ASSERT_TRUE(ValidChainWithOracleAt(c, base->oracle.pub, base->now));
      }
      ChainList x = testing::CopyChain(c);
      row.edit(x);
      EXPECT_EQ(JudgeChainAt(x, base->oracle.pub, base->now), row.want)
          << row.name << (remembered ? ", the others remembered" : "");
    }
  }
  EXPECT_TRUE(ValidChainWithOracleAt(c, base->oracle.pub, base->now));
}

}  // namespace
}  // namespace varnak
