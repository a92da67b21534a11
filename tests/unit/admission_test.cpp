// Admission into the pool: every refusal, balances with pending spends,
// replays, and the land and item flows.
#include <gtest/gtest.h>

#include "core/log.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "ledger_fixture.h"

namespace varnak {
namespace {

using testing::Account;
using testing::Signed;

constexpr int64_t V = 100000000;  // one VARNAK
const std::string kCell = "8928308280fffff";
const std::string kCell2 = "8928308280FFFFF";  // the same H3 cell, written otherwise: another plot

// Members are initialised in declaration order, and the tests rely on it: the fork heights are set
// before the ledger exists, and alice has an address before the ledger is created with it as the
// one that earns the rewards. Each TEST_F gets a new fixture, so no pool entry or plot passes from
// one test to another.
class AdmissionTest : public ::testing::Test {
 protected:
  // Typed transactions are valid from block 2 on; the economy fork is far.
  testing::ForkHeights forks{2, 1000};
  Account alice = Account::New();
  Account bob = Account::New();
  std::shared_ptr<Blockchain> bc = testing::NewLedger(alice.address);

  // Two mined blocks on top of the first one make three, so the next block has height 3, past the
  // fork at 2. Typed transactions are therefore open to every test of this fixture.
  void SetUp() override { testing::MineBlocks(*bc, 2); }  // alice holds two rewards
  // The cell goes into the JSON text as it stands, without escaping, so pass only texts that need
  // none.
  std::string Land(const std::string& cell) { return "{\"h3\":\"" + cell + "\"}"; }
};

// A case may break several rules, and the expected reason is that of the rule that decides first.
// The claim with fee -1 must give kClaimFee and not kBadAmount, and the forged reward sender must
// give kKeyNotSender although its signature no longer fits either. Reordering the checks in the
// ledger breaks this table.
TEST_F(AdmissionTest, EachRuleRefusesWithItsOwnReason) {
  const std::string burn(BURN_ADDRESS);
  // One byte above the limit. It travels in an untyped payment, which may carry no payload at all,
  // so kPayloadTooLarge also shows that size is tested before that rule.
  const std::string big(257, 'x');
  struct Case {
    const char* name;
    // A function and not a finished transaction, so that each one is built and signed only when
    // its turn comes in the loop. The cases that change a field after signing do it inside the
    // lambda.
    std::function<TxArgs()> make;
    // The overflow case needs care: INT64_MAX + INT64_MAX wraps to -2 in 64 bits, which any
    // balance would cover. Expecting kNotEnoughBalance holds the ledger to a sum that does not
    // wrap.
    TxRefusal reason;
  } cases[] = {
      {"payload too big", [&] { return Signed(alice, bob.address, 1, 0, "", big); }, TxRefusal::kPayloadTooLarge},
      {"no timestamp", [&] { auto t = Signed(alice, bob.address, 1); t.timestamp = 0; return t; },
       TxRefusal::kNoTimestamp},
      {"no key", [&] { auto t = Signed(alice, bob.address, 1); t.publicKey.reset(); return t; },
       TxRefusal::kNoKeyOrSignature},
      {"payment with payload", [&] { return Signed(alice, bob.address, 0, 0, "", "x"); },
       TxRefusal::kPaymentWithPayload},
      {"zero value", [&] { return Signed(alice, bob.address, 0); }, TxRefusal::kBadAmount},
      {"negative fee", [&] { return Signed(alice, bob.address, 1, -1); }, TxRefusal::kBadAmount},
      {"claim fee wrong", [&] { return Signed(alice, burn, CLAIM_FEE, -1, "claim_hex", Land(kCell)); },
       TxRefusal::kClaimFee},
      {"claim not burned", [&] { return Signed(alice, bob.address, CLAIM_FEE, 0, "claim_hex", Land(kCell)); },
       TxRefusal::kClaimNotBurned},
      {"mint fee wrong", [&] { return Signed(alice, burn, 1, 0, "mint_item", "{\"kind\":\"sword\"}"); },
       TxRefusal::kMintFee},
      {"mint not burned", [&] { return Signed(alice, bob.address, MINT_FEE, 0, "mint_item", "{\"kind\":\"sword\"}"); },
       TxRefusal::kMintNotBurned},
      {"mint bad kind", [&] { return Signed(alice, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"Sword\"}"); },
       TxRefusal::kBadMintPayload},
      {"land transfer value", [&] { return Signed(alice, bob.address, 1, 0, "transfer_hex", Land(kCell)); },
       TxRefusal::kLandTransferValue},
      {"item transfer value", [&] { return Signed(alice, bob.address, 1, 0, "transfer_item", "{}"); },
       TxRefusal::kItemTransferValue},
      {"item transfer payload", [&] { return Signed(alice, bob.address, 0, 0, "transfer_item", "{\"item\":\"AB\"}"); },
       TxRefusal::kBadItemTransferPayload},
      {"item not owned",
       [&] { return Signed(alice, bob.address, 0, 0, "transfer_item", "{\"item\":\"" + std::string(64, 'a') + "\"}"); },
       TxRefusal::kItemNotSenders},
      {"type case", [&] { return Signed(alice, burn, CLAIM_FEE, 0, "Claim_hex", Land(kCell)); },
       TxRefusal::kUnknownType},
      {"type trailing space", [&] { return Signed(alice, burn, CLAIM_FEE, 0, "claim_hex ", Land(kCell)); },
       TxRefusal::kUnknownType},
      {"reward sender", [&] { auto t = Signed(alice, bob.address, 1); t.sender = "THE BLOCKCHAIN"; return t; },
       TxRefusal::kKeyNotSender},
      {"bad recipient", [&] { return Signed(alice, bob.address + "x", 1); },
       TxRefusal::kBadRecipient},
      {"bad land payload", [&] { return Signed(alice, burn, CLAIM_FEE, 0, "claim_hex", "{\"h3\":\"abc\"}"); },
       TxRefusal::kBadLandPayload},
      {"land transfer not owned", [&] { return Signed(alice, bob.address, 0, 0, "transfer_hex", Land(kCell)); },
       TxRefusal::kLandNotSenders},
      {"bad signature", [&] { auto t = Signed(alice, bob.address, 1); t.value = 2; return t; },
       TxRefusal::kBadSignature},
      {"no balance", [&] { return Signed(bob, alice.address, 1); }, TxRefusal::kNotEnoughBalance},
      {"overflowing value plus fee", [&] { return Signed(alice, bob.address, INT64_MAX, INT64_MAX); },
       TxRefusal::kNotEnoughBalance},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so Lines() holds the lines of this refusal alone and the
    // comparison with a single line is exact.
    ScopedLogCapture log;
    EXPECT_EQ(bc->AddTypedTransaction(c.make()).reason(), c.reason) << c.name;
    // The refusal is logged once, at the edge, with its own line.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string(RefusalLogLine(c.reason))}) << c.name;
  }
  // After all the refusals the pool must still have no value: a refused transaction leaves nothing
  // behind.
  EXPECT_FALSE(bc->TransactionPool().has_value());
}

// The other side of the 257-byte case. The payment is still refused, but by the later rule against
// payloads in payments, which proves that 256 bytes got through the size rule.
TEST_F(AdmissionTest, PayloadOf256BytesPassesTheSizeRule) {
  EXPECT_EQ(bc->AddTypedTransaction(Signed(alice, bob.address, 1, 0, "", std::string(256, 'x'))).reason(),
            TxRefusal::kPaymentWithPayload);
}

// Uses its own ledger because the fixture has already mined beyond its fork. The same mint is
// offered on both sides of the height, so the height of the next block is all that decides.
TEST(AdmissionForkTest, TypedTransactionsWaitForTheGameFork) {
  testing::ForkHeights forks(3, 1000);
  Account alice = Account::New();
  auto bc = testing::NewLedger(alice.address);
  testing::MineBlocks(*bc, 1);  // 2 blocks: the next one (height 2) is below the fork
  const std::string burn(BURN_ADDRESS);
  // Height 2 is judged against a fork at 3. What counts is the block the transaction could enter,
  // not the last one mined.
  EXPECT_EQ(bc->AddTypedTransaction(Signed(alice, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"a\"}")).reason(),
            TxRefusal::kTypedBeforeGameFork);
  testing::MineBlocks(*bc, 1);  // 3 blocks: the next one is at the fork
  EXPECT_TRUE(bc->AddTypedTransaction(Signed(alice, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"a\"}")));
}

// Both forks lie far above the few blocks mined here, so this covers plain payments under the
// rules before the forks. Amounts are followed to the single unit, to pin the limit exactly.
TEST(AdmissionBalanceTest, TenVarnakWithSixPlusOnePending) {
  testing::ForkHeights forks(1000, 1000);
  Account alice = Account::New();
  Account bob = Account::New();
  // Only a recipient, used to take 50 VARNAK out of alice's available balance.
  Account node = Account::New();
  auto bc = testing::NewLedger(alice.address);
  testing::MineBlocks(*bc, 1);  // alice: 50 VARNAK
  ASSERT_TRUE(bc->AddTypedTransaction(Signed(alice, bob.address, 40 * V)));
  // Confirm the 40 payment, then spend the next reward in the pool, leaving
  // exactly 10 VARNAK available.
  ASSERT_TRUE(bc->Mining());
  // 50 from the first reward, minus the 40 paid, plus 50 for the block just mined gives 60. The
  // pool is empty again at this point.
  ASSERT_EQ(bc->CalculateTotalAmount(alice.address), 60 * V);
  ASSERT_TRUE(bc->AddTypedTransaction(Signed(alice, node.address, 50 * V)));  // 10 left
  // The fee counts as spent along with the value: 10 - (6 + 1) leaves 3.
  ASSERT_TRUE(bc->AddTypedTransaction(Signed(alice, bob.address, 6 * V, 1 * V)));  // 3 left
  // Value plus fee is 3 VARNAK and one unit, one unit more than is left after the pending spends.
  EXPECT_EQ(bc->AddTypedTransaction(Signed(alice, bob.address, 3 * V, 1)).reason(), TxRefusal::kNotEnoughBalance);
  // Spending the remainder to the last unit is allowed; the refusal just above has not reserved
  // anything.
  EXPECT_TRUE(bc->AddTypedTransaction(Signed(alice, bob.address, 3 * V, 0)));
}

// A replay is recognised by the parsed key and signature and not by their spelling, so changing
// the letter case cannot bring one payment in twice.
TEST_F(AdmissionTest, ReplayIsRefusedWhateverTheLetterCase) {
  TxArgs tx = Signed(alice, bob.address, 1 * V);
  ASSERT_TRUE(bc->AddTypedTransaction(tx));
  // The same transaction read from upper-case texts parses to the same values.
  TxArgs upper = tx;
  std::string keyText = PublicKeyToString(*tx.publicKey);
  std::string sigText = tx.signature->String();
  // Only letters change here; digits stay as they are, so the text still stands for the same
  // number.
  for (auto& c : keyText) c = static_cast<char>(toupper(c));
  for (auto& c : sigText) c = static_cast<char>(toupper(c));
  upper.publicKey = PublicKeyFromString(keyText);
  upper.signature = SignatureFromString(sigText);
  EXPECT_EQ(bc->AddTypedTransaction(upper).reason(), TxRefusal::kReplay);
  // Signing the same payment again gives a new transaction.
  TxArgs again = tx;
  // All the signed fields come from tx, the timestamp included, and type and payload are empty as
  // in the first signing. The signature is thus the only thing that can differ between the two
  // transactions.
  again.signature = *Sign(alice.key, Sha256(TransactionSigningPayload(tx.sender, tx.recipient, tx.value, tx.fee,
                                                                       tx.timestamp, "", "")));
  EXPECT_TRUE(bc->AddTypedTransaction(again));
}

// Follows two plots through claim, ownership and transfer. Each step is mined before the next one
// that depends on it, because the ledger answers differently for a claim in the pool and a claim
// in the chain.
TEST_F(AdmissionTest, LandClaimTransferAndCapital) {
  const std::string burn(BURN_ADDRESS);
  ASSERT_TRUE(bc->AddTypedTransaction(Signed(alice, burn, CLAIM_FEE, 0, "claim_hex", Land(kCell))));
  // The first claim is still in the pool and nobody owns the plot yet, hence kLandPending and not
  // kLandOwned.
  EXPECT_EQ(bc->AddTypedTransaction(Signed(alice, burn, CLAIM_FEE, 0, "claim_hex", Land(kCell))).reason(),
            TxRefusal::kLandPending);
  testing::MineBlocks(*bc, 1);
  EXPECT_EQ(bc->LandOwnerOf(kCell), alice.address);
  // Nothing chose a capital explicitly: the first plot alice claimed became it.
  EXPECT_EQ(bc->CapitalOf(alice.address), kCell);
  // The same claim as before, but mining has moved the first one into the chain, so the reason
  // changes to kLandOwned.
  EXPECT_EQ(bc->AddTypedTransaction(Signed(alice, burn, CLAIM_FEE, 0, "claim_hex", Land(kCell))).reason(),
            TxRefusal::kLandOwned);
  // alice does own this plot, so kLandNotSenders does not apply; it is refused because it is her
  // capital.
  EXPECT_EQ(bc->AddTypedTransaction(Signed(alice, bob.address, 0, 0, "transfer_hex", Land(kCell))).reason(),
            TxRefusal::kCapitalTransfer);
  // A second plot can be given away, also to oneself; the capital stays.
  ASSERT_TRUE(bc->AddTypedTransaction(Signed(alice, burn, CLAIM_FEE, 0, "claim_hex", Land(kCell2))));
  testing::MineBlocks(*bc, 1);
  EXPECT_TRUE(bc->AddTypedTransaction(Signed(alice, alice.address, 0, 0, "transfer_hex", Land(kCell2))));
  // Settles the transfer to herself before the next one moves the same plot on to bob.
  testing::MineBlocks(*bc, 1);
  EXPECT_TRUE(bc->AddTypedTransaction(Signed(alice, bob.address, 0, 0, "transfer_hex", Land(kCell2))));
  testing::MineBlocks(*bc, 1);
  EXPECT_EQ(bc->LandOwnerOf(kCell2), bob.address);
  EXPECT_EQ(bc->CapitalOf(alice.address), kCell);
  EXPECT_EQ(bc->CapitalOf(bob.address), "");  // a transfer gives no capital
  // One plot each: kCell still with alice and kCell2 now with bob. They differ only in letter case
  // and still count as two.
  EXPECT_EQ(bc->Lands("").size(), 2u);
  EXPECT_EQ(bc->Lands(bob.address).size(), 1u);
}

TEST_F(AdmissionTest, ItemMintAndTransfer) {
  const std::string burn(BURN_ADDRESS);
  // Lower-case letters, a digit and an underscore are accepted in a kind, while the table above
  // has "Sword" refused for its capital.
  TxArgs mint = Signed(alice, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"sword_2\"}");
  ASSERT_TRUE(bc->AddTypedTransaction(mint));
  testing::MineBlocks(*bc, 1);
  auto items = bc->Items(alice.address, "");
  // An assertion that stops the test, since the lines below read items[0].
  ASSERT_EQ(items.size(), 1u);
  // The ledger assigns the id when the item is minted, so the transfer payload can only be written
  // once the mint is in a block.
  const std::string id = items[0].ID;
  EXPECT_EQ(items[0].Kind, "sword_2");
  EXPECT_EQ(items[0].Minter, alice.address);
  const std::string payload = "{\"item\":\"" + id + "\"}";
  ASSERT_TRUE(bc->AddTypedTransaction(Signed(alice, bob.address, 0, 0, "transfer_item", payload)));
  // The fee of 1 makes this a different transaction from the pending one, so the refusal must come
  // from the item already being on its way and not from the replay rule.
  EXPECT_EQ(bc->AddTypedTransaction(Signed(alice, bob.address, 0, 1, "transfer_item", payload)).reason(),
            TxRefusal::kItemPending);
  testing::MineBlocks(*bc, 1);
  EXPECT_EQ(bc->Items(bob.address, id).size(), 1u);
  // Together with the line above: the item has moved to bob and was not duplicated.
  EXPECT_TRUE(bc->Items(alice.address, id).empty());
}

// A node API body becomes the ledger's arguments and record: absent fee,
// type and payload read as 0 and empty; key and signature texts in upper
// case make the same record as in lower case.
TEST_F(AdmissionTest, RequestToArgumentsToRecord) {
  const TxArgs signedTx = Signed(alice, bob.address, 3 * V);
  // Fee, type and payload are deliberately left unset, to see what the conversion makes of absent
  // fields.
  TransactionRequest r;
  r.SenderBlockchainAddress = signedTx.sender;
  r.RecipientBlockchainAddress = signedTx.recipient;
  r.Value = signedTx.value;
  r.Timestamp = signedTx.timestamp;
  std::string keyText = PublicKeyToString(*signedTx.publicKey);
  std::string sigText = signedTx.signature->String();
  for (auto& c : keyText) c = static_cast<char>(toupper(c));
  for (auto& c : sigText) c = static_cast<char>(toupper(c));
  r.SenderPublicKey = keyText;
  r.Signature = sigText;
  ASSERT_TRUE(r.Validate());

  const TxArgs tx = TxArgs::FromRequest(r);
  EXPECT_EQ(tx.fee, 0);
  EXPECT_EQ(tx.txType, "");
  EXPECT_EQ(tx.payload, "");
  TransactionPtr record = tx.Record();
  // The right side never went through upper-case texts, so equal JSON means that no trace of the
  // request's spelling reaches the record.
  EXPECT_EQ(record->MarshalJSON(), signedTx.Record()->MarshalJSON());
  EXPECT_EQ(record->SenderPublicKey(), PublicKeyToString(*signedTx.publicKey));
  ASSERT_TRUE(bc->AddTypedTransaction(tx));
  // The ledger must build the same record from the arguments as Record() does here, or the two
  // hashes would differ.
  EXPECT_EQ(bc->TransactionPool().value().at(0)->HashStr(), record->HashStr());
}

// Miner, oracle and player are separate accounts, so a reward signed by the wrong key or sent
// under the wrong name can be told apart from a good one.
class PlayRewardTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{2, 1000};
  Account miner = Account::New();
  Account oracle = Account::New();
  Account player = Account::New();
  std::shared_ptr<Blockchain> bc = testing::NewLedger(miner.address);

  // Signer and sender are separate parameters because a reward is sent under a fixed name and not
  // under the address of its key. Each can then be made wrong alone; the recipient is the player
  // in every case.
  TxArgs Reward(const Account& signer, int64_t value, int64_t fee = 0, const std::string& sender = "GAME ORACLE") {
    return testing::SignedBy(signer.key, sender, player.address, value, fee, "play_reward", "level-1");
  }
};

TEST_F(PlayRewardTest, RefusalsAndBudget) {
  testing::MineBlocks(*bc, 1);  // two blocks: the next is height 2, the game fork
  // Has to run before the key is set below: without an oracle key even a well-formed reward is
  // refused.
  EXPECT_EQ(bc->AddTypedTransaction(Reward(oracle, 1)).reason(), TxRefusal::kNoOracleKey);
  bc->SetGameOracleKey(oracle.key.pub);
  struct Case {
    const char* name;
    // Built at once, unlike in the admission table; the lambdas in the list are called on the
    // spot, just to change a field after signing.
    TxArgs tx;
    TxRefusal reason;
  } cases[] = {
      {"other sender", Reward(oracle, 1, 0, miner.address), TxRefusal::kRewardSender},
      {"other key", Reward(miner, 1), TxRefusal::kRewardNotOracle},
      {"fee", Reward(oracle, 1, 1), TxRefusal::kRewardAmount},
      {"zero", Reward(oracle, 0), TxRefusal::kRewardAmount},
      {"bad recipient", [&] { auto t = Reward(oracle, 1); t.recipient += "x"; return t; }(),
       TxRefusal::kRewardBadRecipient},
      {"bad signature", [&] { auto t = Reward(oracle, 1); t.value = 2; return t; }(), TxRefusal::kRewardBadSignature},
  };
  for (const auto& c : cases) EXPECT_EQ(bc->AddTypedTransaction(c.tx).reason(), c.reason) << c.name;
  // Nothing accrued yet: the budget is the next block's share, 15 VARNAK.
  const int64_t share = gamePoolForHeight(2);
  // In units: 15 * 100000000 = 1500000000.
  ASSERT_EQ(share, 1500000000);
  // A single reward may take the whole budget, so the limit itself is still allowed.
  EXPECT_TRUE(bc->AddTypedTransaction(Reward(oracle, share)));
  // One unit more is refused although no block was mined in between: rewards waiting in the pool
  // already count against the budget.
  EXPECT_EQ(bc->AddTypedTransaction(Reward(oracle, 1)).reason(), TxRefusal::kRewardBudget);
}

}  // namespace
}  // namespace varnak
