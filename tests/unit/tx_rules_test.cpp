// The transaction rules have one home: admission and the chain walk judge a
// transaction by the same rules in the same order, so one table of cases runs
// through both and expects the same reason from each. The rows where they
// differ are admission's pool policy, and say so.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/amount.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "ledger/state_overlay.h"
#include "ledger/tx_rules.h"
#include "ledger/validation.h"
#include "ledger_fixture.h"
#include "support/chain_builder.h"

namespace varnak {
namespace {

using testing::Account;
using testing::SignedRecord;
constexpr int64_t V = UNITS_PER_VARNAK;
// Typed transactions are refused below this height. The first one in the base chain is in block 3,
// so the whole chain lies within the rule.
constexpr int64_t GAME_FORK = 2;
// Far above block 5, the highest block a row is judged in, so the economy rules don't take part in
// these tests.
constexpr int64_t ECONOMY_FORK = 1000;

const std::string CELL_X = "8928308280fffff";  // Alice's capital
const std::string CELL_Y = "8928308280bffff";  // claimed by Alice, given to Bob
const std::string CELL_Z = "89283082807ffff";  // never claimed
// The cell text is pasted in without a check or escaping, so a row can also pass a cell of the
// wrong resolution and reach the payload rule.
std::string Land(const std::string& cell) { return "{\"h3\":\"" + cell + "\"}"; }
std::string Item(const std::string& id) { return "{\"item\":\"" + id + "\"}"; }

// The chain every row starts from:
//   1, 2  rewards to Alice (typed transactions are valid from block 2 on)
//   3     Alice claims X (her capital) and Y, mints a sword, pays Bob 10 VARNAK
//   4     Alice gives Y and the sword to Bob
struct Base {
  // Keys are new on each run, so addresses, signatures and transaction hashes differ between runs.
  // Rows must take them from this struct rather than write them out.
  Account alice = Account::New();
  Account bob = Account::New();
  Account carol = Account::New();
  Account dave = Account::New();  // owns nothing
  PrivateKey oracle = GeneratePrivateKey();
  // Never installed as the oracle key. A play reward signed with it has the right form and a
  // matching signature, yet comes from the wrong signer.
  PrivateKey stranger = GeneratePrivateKey();
  // Genesis comes first, so an index is also a height: five blocks, heights 0 to 4, and the judged
  // block is height 5.
  ChainList blocks;
  // The hash of the mint transaction, which is the id that item transfers name.
  std::string sword;
  TransactionPtr paidBob;  // Alice -> Bob, in block 3
};

// Shared by the whole suite. The row functions receive it when a test runs; it is still null while
// the table of rows is being built.
Base* base = nullptr;

// Needs the test fork heights to be set already. A failed assertion here leaves this function but
// not its caller, so the fixture's SetUp checks the number of blocks again before each test.
void BuildBase(Base& b) {
  auto ledger = testing::NewLedger(b.alice.address);
  ledger->SetGameOracleKey(b.oracle.pub);
  // The assertion returns from this lambda alone; BuildBase goes on after a refused transaction,
  // and the count of block 3 below then shows the gap.
  auto admit = [&](const TxArgs& tx) { ASSERT_TRUE(ledger->AddTypedTransaction(tx)); };
  const std::string burn(BURN_ADDRESS);
  // The two rewards pay for everything Alice does in block 3, and they bring the chain to the
  // height where typed transactions are accepted.
  testing::MineBlocks(*ledger, 2);
  // X is claimed before Y, and X is the cell that becomes the capital. Swapping the two claims
  // would break both the transfer of Y below and the rows that name either cell.
  admit(testing::Signed(b.alice, burn, CLAIM_FEE, 0, "claim_hex", Land(CELL_X)));
  admit(testing::Signed(b.alice, burn, CLAIM_FEE, 0, "claim_hex", Land(CELL_Y)));
  admit(testing::Signed(b.alice, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"sword\"}"));
  // Bob's whole balance. The rows rely on its size: after paying 6 VARNAK he has 4 left, so a
  // second payment of 5 is refused.
  admit(testing::Signed(b.alice, b.bob.address, 10 * V));
  testing::MineBlocks(*ledger, 1);
  const auto& block3 = ledger->GetBlocks()[3]->Transactions();
  // The reward at index 0 and the four admitted transactions in their order: claim X, claim Y,
  // mint, payment. The indexes 3 and 4 below depend on this.
  ASSERT_EQ(block3.size(), 5u);
  b.sword = block3[3]->HashStr();
  b.paidBob = block3[4];
  // The transfers wait until block 3 is mined: the item id is read from that block, and admission
  // refuses a second operation on a cell while the first is still in the pool.
  admit(testing::Signed(b.alice, b.bob.address, 0, 0, "transfer_hex", Land(CELL_Y)));
  admit(testing::Signed(b.alice, b.bob.address, 0, 0, "transfer_item", Item(b.sword)));
  testing::MineBlocks(*ledger, 1);
  b.blocks = ledger->GetBlocks();
  ASSERT_EQ(b.blocks.size(), 5u);
}

// The game pool the next block (height 5) may pay from.
int64_t BudgetOfNextBlock() {
  // Adds the shares of heights 2, 3, 4 and 5. Nothing is subtracted because the base chain pays no
  // play reward.
  int64_t sum = 0;
  for (int64_t h = GAME_FORK; h <= 5; ++h) sum += gamePoolForHeight(h);
  return sum;
}

// With the defaults this is a plain payment; a type and payload turn it into any typed
// transaction. The values are signed as given, so a row can break one rule while the signature
// still matches.
TransactionPtr Pay(const Account& from, const std::string& to, int64_t value, int64_t fee = 0,
                   const std::string& type = "", const std::string& payload = "") {
  return SignedRecord(from.key, from.address, to, value, fee, NowNanos(), type, payload);
}
// A claim in its correct form: exactly the claim fee as value, no transaction fee, sent to the
// burn address. Rows with a faulty claim call Pay directly.
TransactionPtr Claim(const Account& from, const std::string& cell) {
  return Pay(from, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(cell));
}
// The sender is the fixed oracle name and not an address derived from the key, so the key argument
// alone decides whether the reward counts as the oracle's.
TransactionPtr Reward(const PrivateKey& key, const std::string& to, int64_t value, int64_t fee = 0) {
  return SignedRecord(key, std::string(GAME_ORACLE_SENDER), to, value, fee, NowNanos(), "play_reward", "{}");
}
// The edit comes after signing and the record isn't signed again. Raising the value by 1 therefore
// leaves a signature made for the old value, which is how the bad signature rows arise. The record
// passed in stays unchanged.
TransactionPtr With(TransactionPtr t, const std::function<void(Transaction&)>& edit) {
  auto copy = testing::CopyTx(t);
  edit(*copy);
  return copy;
}

// The record as admission receives it: a key or signature of the wrong
// length is absent.
TxArgs ArgsOf(const Transaction& t) {
  // Key and signature start out absent and are filled in below only from texts of full length.
  TxArgs a;
  a.sender = t.Sender();
  a.recipient = t.Recipient();
  a.value = t.Value();
  a.fee = t.Fee();
  a.timestamp = t.Timestamp();
  a.txType = t.TxType();
  a.payload = t.Payload();
  // 128 hex characters are 64 bytes. In the row that clears the signature, the key is still set
  // here and the signature stays absent, which admission must report as a missing key or
  // signature.
  if (t.SenderPublicKey().size() == 128) a.publicKey = PublicKeyFromString(t.SenderPublicKey());
  if (t.SignatureText().size() == 128) a.signature = SignatureFromString(t.SignatureText());
  return a;
}

// The transactions are functions and not ready records because googletest asks for the parameters
// before SetUpTestSuite has run, when there are no accounts or chain to build them from.
struct Row {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Transactions admitted (and put in the block) before the one judged.
  std::function<std::vector<TransactionPtr>(const Base&)> before;
  // Called once for admission and once for the walk, so apart from the replayed payment the two
  // judge separately signed records with different timestamps.
  std::function<TransactionPtr(const Base&)> tx;
  // The reason expected from admission, and from the walk as well unless walkWant is set.
  TxRefusal want;
  // Pool policy: what the walk says when admission refuses by policy.
  std::optional<TxRefusal> walkWant = std::nullopt;
  // When false, neither the ledger nor the walk is given an oracle key.
  bool withOracle = true;
};

std::vector<TransactionPtr> Nothing(const Base&) { return {}; }

const std::vector<Row>& Rows() {
  const std::string burn(BURN_ADDRESS);
  // Built on the first call and kept, so the returned reference stays valid. The functions in it
  // capture nothing and read the chain from their argument.
  static const std::vector<Row> rows = {
      {"Payment", Nothing, [](const Base& b) { return Pay(b.alice, b.dave.address, V); }, TxRefusal::kNone},
      {"PaymentWithPayload", Nothing, [](const Base& b) { return Pay(b.alice, b.dave.address, V, 0, "", "{}"); },
       TxRefusal::kPaymentWithPayload},
      {"PaymentOfNothing", Nothing, [](const Base& b) { return Pay(b.alice, b.dave.address, 0); }, TxRefusal::kBadAmount},
      {"PaymentWithANegativeFee", Nothing, [](const Base& b) { return Pay(b.alice, b.dave.address, V, -1); },
       TxRefusal::kBadAmount},
      {"PaymentBeyondTheBalance", Nothing, [](const Base& b) { return Pay(b.dave, b.carol.address, 1); },
       TxRefusal::kNotEnoughBalance},
      {"PaymentWithoutATimestamp", Nothing,
       [](const Base& b) { return SignedRecord(b.alice.key, b.alice.address, b.dave.address, V, 0, 0); },
       TxRefusal::kNoTimestamp},
      {"PayloadOf257Bytes", Nothing,
       [](const Base& b) { return Pay(b.alice, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", std::string(257, ' ')); },
       TxRefusal::kPayloadTooLarge},
      {"UnknownType", Nothing, [](const Base& b) { return Pay(b.alice, b.dave.address, V, 0, "gift"); },
       TxRefusal::kUnknownType},
      {"NoKeyOrSignature", Nothing,
       [](const Base& b) { return With(Pay(b.alice, b.dave.address, V), [](Transaction& t) { t.MutableSignature().clear(); }); },
       TxRefusal::kNoKeyOrSignature},
      {"KeyOfAnotherAddress", Nothing,
       [](const Base& b) { return SignedRecord(b.bob.key, b.alice.address, b.dave.address, V, 0, NowNanos()); },
       TxRefusal::kKeyNotSender},
      {"SignedFieldChanged", Nothing,
       [](const Base& b) { return With(Pay(b.alice, b.dave.address, V), [](Transaction& t) { t.value += 1; }); },
       TxRefusal::kBadSignature},
      {"ReplayOfAConfirmedPayment", Nothing, [](const Base& b) { return b.paidBob; }, TxRefusal::kReplay},
      // Land.
      {"ClaimOfAFreeCell", Nothing, [](const Base& b) { return Claim(b.bob, CELL_Z); }, TxRefusal::kNone},
      {"ClaimOfAnOwnedCell", Nothing, [](const Base& b) { return Claim(b.bob, CELL_X); }, TxRefusal::kLandOwned},
      {"ClaimWithTheWrongValue", Nothing,
       [](const Base& b) { return Pay(b.bob, std::string(BURN_ADDRESS), CLAIM_FEE + 1, 0, "claim_hex", Land(CELL_Z)); },
       TxRefusal::kClaimFee},
      {"ClaimWithANegativeFee", Nothing,
       [](const Base& b) { return Pay(b.bob, std::string(BURN_ADDRESS), CLAIM_FEE, -1, "claim_hex", Land(CELL_Z)); },
       TxRefusal::kClaimFee},
      {"ClaimPaidToSomeoneElse", Nothing,
       [](const Base& b) { return Pay(b.bob, b.carol.address, CLAIM_FEE, 0, "claim_hex", Land(CELL_Z)); },
       TxRefusal::kClaimNotBurned},
      {"ClaimOfACellAtResolution8", Nothing,
       [](const Base& b) { return Pay(b.bob, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land("8828308281fffff")); },
       TxRefusal::kBadLandPayload},
      {"ClaimWithoutTheCoins", Nothing, [](const Base& b) { return Claim(b.dave, CELL_Z); }, TxRefusal::kNotEnoughBalance},
      {"TransferOfAReceivedCell", Nothing,
       [](const Base& b) { return Pay(b.bob, b.carol.address, 0, 0, "transfer_hex", Land(CELL_Y)); }, TxRefusal::kNone},
      {"TransferOfACellGivenAway", Nothing,
       [](const Base& b) { return Pay(b.alice, b.carol.address, 0, 0, "transfer_hex", Land(CELL_Y)); },
       TxRefusal::kLandNotSenders},
      {"TransferOfTheCapital", Nothing,
       [](const Base& b) { return Pay(b.alice, b.carol.address, 0, 0, "transfer_hex", Land(CELL_X)); },
       TxRefusal::kCapitalTransfer},
      {"TransferWithAValue", Nothing,
       [](const Base& b) { return Pay(b.bob, b.carol.address, 1, 0, "transfer_hex", Land(CELL_Y)); },
       TxRefusal::kLandTransferValue},
      {"TransferToATextThatIsNoAddress", Nothing,
       [](const Base& b) { return Pay(b.bob, "x", 0, 0, "transfer_hex", Land(CELL_Y)); }, TxRefusal::kBadRecipient},
      // Items.
      {"Mint", Nothing, [](const Base& b) { return Pay(b.bob, std::string(BURN_ADDRESS), MINT_FEE, 0, "mint_item", "{\"kind\":\"axe\"}"); },
       TxRefusal::kNone},
      {"MintWithTheWrongValue", Nothing,
       [](const Base& b) { return Pay(b.bob, std::string(BURN_ADDRESS), MINT_FEE - 1, 0, "mint_item", "{\"kind\":\"axe\"}"); },
       TxRefusal::kMintFee},
      {"MintPaidToSomeoneElse", Nothing,
       [](const Base& b) { return Pay(b.bob, b.carol.address, MINT_FEE, 0, "mint_item", "{\"kind\":\"axe\"}"); },
       TxRefusal::kMintNotBurned},
      {"MintOfAKindInUpperCase", Nothing,
       [](const Base& b) { return Pay(b.bob, std::string(BURN_ADDRESS), MINT_FEE, 0, "mint_item", "{\"kind\":\"Axe\"}"); },
       TxRefusal::kBadMintPayload},
      {"ItemTransferByItsOwner", Nothing,
       [](const Base& b) { return Pay(b.bob, b.carol.address, 0, 0, "transfer_item", Item(b.sword)); }, TxRefusal::kNone},
      {"ItemTransferByItsFormerOwner", Nothing,
       [](const Base& b) { return Pay(b.alice, b.carol.address, 0, 0, "transfer_item", Item(b.sword)); },
       TxRefusal::kItemNotSenders},
      {"ItemTransferWithAValue", Nothing,
       [](const Base& b) { return Pay(b.bob, b.carol.address, 1, 0, "transfer_item", Item(b.sword)); },
       TxRefusal::kItemTransferValue},
      {"ItemTransferOfAnIdInUpperCase", Nothing,
       [](const Base& b) { return Pay(b.bob, b.carol.address, 0, 0, "transfer_item", Item(std::string(64, 'A'))); },
       TxRefusal::kBadItemTransferPayload},
      // Play rewards.
      {"PlayReward", Nothing, [](const Base& b) { return Reward(b.oracle, b.dave.address, V); }, TxRefusal::kNone},
      {"PlayRewardUpToTheBudget", Nothing,
       [](const Base& b) { return Reward(b.oracle, b.dave.address, BudgetOfNextBlock()); }, TxRefusal::kNone},
      {"PlayRewardOverTheBudget", Nothing,
       [](const Base& b) { return Reward(b.oracle, b.dave.address, BudgetOfNextBlock() + 1); }, TxRefusal::kRewardBudget},
      {"PlayRewardFromAnAddress", Nothing,
       [](const Base& b) { return SignedRecord(b.alice.key, b.alice.address, b.dave.address, V, 0, NowNanos(), "play_reward", "{}"); },
       TxRefusal::kRewardSender},
      {"PlayRewardOfNothing", Nothing, [](const Base& b) { return Reward(b.oracle, b.dave.address, 0); },
       TxRefusal::kRewardAmount},
      {"PlayRewardWithAFee", Nothing, [](const Base& b) { return Reward(b.oracle, b.dave.address, V, 1); },
       TxRefusal::kRewardAmount},
      {"PlayRewardToATextThatIsNoAddress", Nothing, [](const Base& b) { return Reward(b.oracle, "x", V); },
       TxRefusal::kRewardBadRecipient},
      {"PlayRewardSignedByAnotherKey", Nothing, [](const Base& b) { return Reward(b.stranger, b.dave.address, V); },
       TxRefusal::kRewardNotOracle},
      {"PlayRewardWithABadSignature", Nothing,
       [](const Base& b) { return With(Reward(b.oracle, b.dave.address, V), [](Transaction& t) { t.value += 1; }); },
       TxRefusal::kRewardBadSignature},
      {"PlayRewardWithoutAnOracleKey", Nothing, [](const Base& b) { return Reward(b.oracle, b.dave.address, V); },
       TxRefusal::kNoOracleKey, std::nullopt, /*withOracle=*/false},
      // Several transactions: earlier ones count.
      {"SecondPaymentBeyondTheBalance",
       [](const Base& b) { return std::vector<TransactionPtr>{Pay(b.bob, b.carol.address, 6 * V)}; },
       [](const Base& b) { return Pay(b.bob, b.carol.address, 5 * V); }, TxRefusal::kNotEnoughBalance},
      {"SecondPlayRewardOverTheBudget",
       [](const Base& b) { return std::vector<TransactionPtr>{Reward(b.oracle, b.dave.address, BudgetOfNextBlock() - 1)}; },
       [](const Base& b) { return Reward(b.oracle, b.carol.address, 2); }, TxRefusal::kRewardBudget},
      // Pool policy: admission refuses, a block may hold it.
      {"PolicyPaymentToATextThatIsNoAddress", Nothing, [](const Base& b) { return Pay(b.alice, "x", V); },
       TxRefusal::kBadRecipient, TxRefusal::kNone},
      {"PolicySecondOperationOnACell",
       [](const Base& b) { return std::vector<TransactionPtr>{Claim(b.bob, CELL_Z)}; },
       [](const Base& b) { return Claim(b.alice, CELL_Z); }, TxRefusal::kLandPending, TxRefusal::kLandOwned},
      {"PolicySecondTransferOfAnItem",
       [](const Base& b) {
         // Bob gives the sword to Carol first. In the pool this transfer is still pending, so
         // admission refuses another for that reason; the walk has already applied it, so there
         // the sword is no longer Bob's.
         return std::vector<TransactionPtr>{Pay(b.bob, b.carol.address, 0, 0, "transfer_item", Item(b.sword))};
       },
       [](const Base& b) { return Pay(b.bob, b.dave.address, 0, 0, "transfer_item", Item(b.sword)); },
       TxRefusal::kItemPending, TxRefusal::kItemNotSenders},
      {"PolicyCoinsStillInThePoolAreNotSpendable",
       [](const Base& b) { return std::vector<TransactionPtr>{Pay(b.alice, b.dave.address, 3 * V)}; },
       [](const Base& b) { return Pay(b.dave, b.carol.address, V); }, TxRefusal::kNotEnoughBalance, TxRefusal::kNone},
  };
  return rows;
}

// Mines the base chain once for the suite and shares it read-only between the tests. Fork heights
// are global, so they are set for the building and again around each test.
class TxRulesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before BuildBase, which mines typed transactions into block 3 and relies on the
    // low game fork.
    ResetForkHeightsForTest(GAME_FORK, ECONOMY_FORK);
    base = new Base;
    BuildBase(*base);
    // Puts the usual heights back between the building and the first test; SetUp sets the test
    // heights again.
    ResetForkHeightsForTest();
  }
  static void TearDownTestSuite() {
    delete base;
    base = nullptr;
  }
  void SetUp() override {
    ResetForkHeightsForTest(GAME_FORK, ECONOMY_FORK);
    // A fatal failure in SetUp makes googletest skip the test body, so no row runs on a chain that
    // was only partly built.
    ASSERT_EQ(base->blocks.size(), 5u) << "the base chain was not built";
  }
  // Runs even when SetUp failed, so the changed heights don't reach other tests in the same
  // program.
  void TearDown() override { ResetForkHeightsForTest(); }
};

class SameReasonTest : public TxRulesSuite, public ::testing::WithParamInterface<Row> {};

// Admission on a node holding the base chain, with the earlier transactions
// admitted first.
TxRefusal Admit(const Row& row) {
  // A new ledger for each row, so nothing from another row is left in the pool.
  auto ledger = testing::NewLedger(base->carol.address);
  if (row.withOracle) ledger->SetGameOracleKey(base->oracle.pub);
  // The base chain holds no play reward, so it is adopted without an oracle key too. The row
  // without a key can thus get as far as its own transaction.
  EXPECT_TRUE(ledger->ConsiderChain(base->blocks));
  // Nothing is mined after these, so they are still in the pool when the judged transaction
  // arrives. The pending refusals and the row about coins in the pool depend on that.
  for (const auto& t : row.before(*base)) EXPECT_TRUE(ledger->AddTypedTransaction(ArgsOf(*t))) << t->MarshalJSON();
  return ledger->AddTypedTransaction(ArgsOf(*row.tx(*base))).reason();
}

// The walk of the base chain and one more block holding the earlier
// transactions and then this one.
TxRefusal Walk(const Row& row) {
  // The new block goes onto a copy, so the shared base chain stays at five blocks for the next
  // row.
  ChainList chain = testing::CopyChain(base->blocks);
  std::vector<TransactionPtr> txs = row.before(*base);
  // The judged transaction goes last, so the walk has applied the earlier ones by the time it
  // reaches it.
  txs.push_back(row.tx(*base));
  EXPECT_TRUE(testing::AppendBlock(chain, base->alice.address, txs));
  const std::optional<PublicKey> oracle = row.withOracle ? std::optional<PublicKey>(base->oracle.pub) : std::nullopt;
  const ChainVerdict v = JudgeChainAt(chain, oracle, NowNanos());
  // A refusal of the chain itself, such as a bad link, carries no transaction reason. Without this
  // check it would look like acceptance in a row that expects kNone.
  EXPECT_TRUE(v.ok() || v.reason == ChainRefusal::kTransaction) << "chain reason " << static_cast<int>(v.reason);
  return v.tx;
}

TEST_P(SameReasonTest, AdmissionAndTheWalk) {
  const Row& row = GetParam();
  // Both paths run before anything is compared, so a failing row shows what each of them said.
  const TxRefusal admitted = Admit(row);
  const TxRefusal walked = Walk(row);
  EXPECT_EQ(admitted, row.want) << "admission: " << RefusalLogLine(admitted);
  // Most rows leave walkWant empty and fall back to want. For a second claim of a pending cell,
  // admission must say kLandPending and the walk kLandOwned.
  EXPECT_EQ(walked, row.walkWant.value_or(row.want)) << "walk: " << RefusalLogLine(walked);
}

// The row's name replaces the default index in the test name, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Rows, SameReasonTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// --- The parts on their own ----------------------------------------------------

TEST(TxFieldsTest, RulesInTheirOrder) {
  // This test doesn't use the fixture, so it sets the fork heights itself and puts them back at
  // the end.
  ResetForkHeightsForTest(GAME_FORK, ECONOMY_FORK);
  const std::string burn(BURN_ADDRESS);
  const std::string to = Account::New().address;
  // Builds fields that pass the timestamp and key rules, so the arguments alone decide the result.
  // No real key is needed, since the two key flags are set directly.
  auto fields = [&](std::string_view type, int64_t value, int64_t fee, std::string_view recipient,
                    std::string_view payload) {
    TxFields f;
    f.sender = "someone";
    f.recipient = recipient;
    f.value = value;
    f.fee = fee;
    // Any time but 0 would do here; 0 counts as no timestamp.
    f.timestamp = 1;
    f.txType = type;
    f.payload = payload;
    f.hasKeyAndSignature = true;
    f.keyIsSender = true;
    return f;
  };
  const std::string bigPayload(257, 'x');
  const struct {
    const char* name;
    TxFields f;
    // The height of the block the transaction would go into. The same faulty claim gives
    // kTypedBeforeGameFork at 1 and kPayloadTooLarge at 2.
    int64_t height;
    TxRefusal want;
  } cases[] = {
      // A claim below the game fork with every other fault too: the fork is first.
      {"typed below the fork first", fields("claim_hex", 0, -1, "x", bigPayload), GAME_FORK - 1,
       TxRefusal::kTypedBeforeGameFork},
      {"a payment below the fork", fields("", 1, 0, to, ""), 0, TxRefusal::kNone},
      {"payload size before amounts", fields("claim_hex", 0, -1, "x", bigPayload), GAME_FORK, TxRefusal::kPayloadTooLarge},
      {"fee before the recipient", fields("claim_hex", CLAIM_FEE, -1, "x", "{}"), GAME_FORK, TxRefusal::kClaimFee},
      {"recipient before the payload", fields("claim_hex", CLAIM_FEE, 0, "x", "{}"), GAME_FORK, TxRefusal::kClaimNotBurned},
      {"the land payload last", fields("claim_hex", CLAIM_FEE, 0, burn, "{}"), GAME_FORK, TxRefusal::kBadLandPayload},
      {"a transfer's recipient before its payload", fields("transfer_hex", 0, 0, "x", "{}"), GAME_FORK,
       TxRefusal::kBadRecipient},
      {"a payment's recipient is not a field rule", fields("", 1, 0, "x", ""), GAME_FORK, TxRefusal::kNone},
  };
  // Cases with several faults pin the order: the reason returned must be that of the earliest rule
  // broken. Moving a rule in CheckTxFields changes a result here even if each rule still works.
  for (const auto& c : cases) EXPECT_EQ(CheckTxFields(c.f, c.height), c.want) << c.name;

  // Starts with two faults, no timestamp and no key. The timestamp is reported first; once it is
  // set, the missing key shows.
  TxFields noTime = fields("", 1, 0, to, "");
  noTime.timestamp = 0;
  noTime.hasKeyAndSignature = false;
  EXPECT_EQ(CheckTxFields(noTime, GAME_FORK), TxRefusal::kNoTimestamp);
  noTime.timestamp = 1;
  EXPECT_EQ(CheckTxFields(noTime, GAME_FORK), TxRefusal::kNoKeyOrSignature);
  TxFields otherKey = fields("", 1, 0, to, "");
  // The key and signature are present here, so the mismatch with the sender is the one fault left.
  otherKey.keyIsSender = false;
  EXPECT_EQ(CheckTxFields(otherKey, GAME_FORK), TxRefusal::kKeyNotSender);
  ResetForkHeightsForTest();
}

// The play-reward budget is exact: the next block's share, plus what the chain
// accrued, less what it and the transactions before paid, compared without
// wrapping however large the figures.
TEST(TxStateTest, PlayRewardBudgetIsExact) {
  ResetForkHeightsForTest(GAME_FORK, ECONOMY_FORK);
  // The share of the one block being judged, which the cases use as their unit.
  const int64_t share = gamePoolForHeight(GAME_FORK);
  const PrivateKey oracleKey = GeneratePrivateKey();
  const std::optional<PublicKey> oracle = oracleKey.pub;
  const std::string to = Account::New().address;
  const struct {
    const char* name;
    // accrued and minted are totals the chain already holds, pending is what earlier transactions
    // in the overlay paid, and value is the reward being judged.
    int64_t accrued, minted, pending, value;
    bool fits;
  } cases[] = {
      {"whole share", 0, 0, 0, share, true},
      {"one unit after the whole share is pending", 0, 0, share, 1, false},
      {"one unit over", 0, 0, 0, share + 1, false},
      {"accrued and minted count", 1'000, 1'000, 0, share, true},
      {"minted beyond accrued", 1'000, 1'001, 0, share, false},
      {"sums beyond 64 bits do not wrap", INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, false},
      {"budget beyond 64 bits", INT64_MAX, 0, 0, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    GameState game;
    game.gamePoolAccrued = c.accrued;
    game.playMinted = c.minted;
    // Left empty: a play reward is limited by the budget and not by a balance of its sender.
    BalanceIndex balances;
    StateOverlay state(balances, game, oracle, GAME_FORK, StateOverlay::Received::kSpendable);
    // Stands for rewards of transactions ahead of this one, counted in the overlay and not in the
    // chain's own total.
    if (c.pending) state.AddPlayReward(c.pending);
    TxFields f;
    f.sender = GAME_ORACLE_SENDER;
    f.recipient = to;
    f.value = c.value;
    f.timestamp = 1;
    f.txType = TX_TYPE_PLAY_REWARD;
    f.hasKeyAndSignature = true;
    // A pointer to the key, so oracleKey must outlive these fields. It matches the oracle given to
    // the overlay, which leaves the budget as the one rule in question.
    f.key = &oracleKey.pub;
    TxSubject subject;
    // Must come first, because it fills in the subject that CheckTxState reads. The assertion also
    // shows that a later refusal comes from the state and not from the fields.
    ASSERT_EQ(CheckTxFields(f, GAME_FORK, &subject), TxRefusal::kNone) << c.name;
    // A reward fits when value is at most share + accrued - minted - pending. With 1000 accrued
    // and 1001 minted, share - 1 is left, so a whole share is refused. With INT64_MAX accrued and
    // nothing paid, the budget exceeds 64 bits and a value of INT64_MAX must still fit.
    EXPECT_EQ(CheckTxState(f, subject, state), c.fits ? TxRefusal::kNone : TxRefusal::kRewardBudget) << c.name;
  }
  ResetForkHeightsForTest();
}

}  // namespace
}  // namespace varnak
