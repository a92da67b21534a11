// The single-key wallet, the wallet-side transaction, its signature checked the
// way the ledger checks it, and the single-key payment body.
#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include "ledger/transaction.h"
#include "wallet/hd_wallet.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::kMnemonic24;

// True for an empty string as well, which is why callers also check the length.
bool IsLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the ledger does on admission: rebuild its record from the posted texts
// and verify the signature text over its own signing payload.
bool LedgerAccepts(const wallet::UnsignedTransaction& tx, const Signature& sig) {
  // The signature is not checked against the wallet object itself. Everything passes through the
  // request's text fields, so an error in how keys, signature or amounts are written out also
  // makes this return false.
  const varnak::TransactionRequest req = tx.SignedRequest(sig);
  if (!req.Validate()) return false;
  TransactionPtr ledger = req.Record();
  // The hash is taken over the payload that the ledger record builds, with the public key parsed
  // from the record's own text. It matches what was signed only if both sides produce identical
  // bytes.
  return Verify(PublicKeyFromString(ledger->SenderPublicKey()), Sha256(ledger->SigningPayload()),
                SignatureFromString(ledger->SignatureText()));
}

class WalletTxTest : public ::testing::Test {
 protected:
  // A fixed mnemonic with an empty passphrase gives the same sender in each test, while the
  // recipient is new each time. The result is dereferenced unchecked, so the mnemonic must be a
  // valid one.
  WalletTxTest() : hd_(*NewHDWalletFromMnemonic(kMnemonic24, "")), recipient_(NewWallet().BlockchainAddress()) {}
  HDWallet hd_;
  std::string recipient_;
};

TEST(SingleKeyWallet, FreshKeyWithItsAddressAndTexts) {
  const Wallet a = NewWallet();
  const Wallet b = NewWallet();
  EXPECT_NE(a.PrivateKeyStr(), b.PrivateKeyStr());
  EXPECT_NE(a.BlockchainAddress(), b.BlockchainAddress());
  EXPECT_EQ(a.BlockchainAddress(), AddressFromPublicKey(a.PublicKey()));
  EXPECT_TRUE(IsValidAddress(a.BlockchainAddress()));
  // 128 hex digits stand for 64 bytes.
  EXPECT_EQ(a.PublicKeyStr().size(), 128u);
  EXPECT_TRUE(IsLowerHex(a.PublicKeyStr()));
  EXPECT_EQ(a.PrivateKeyStr(), PrivateKeyToString(a.PrivateKey()));
  // The private text does not contain the public key, so the parser takes it as a second argument.
  // Comparing d shows that the text loses nothing of the secret number.
  EXPECT_EQ(PrivateKeyFromString(a.PrivateKeyStr(), a.PublicKey()).d, a.PrivateKey().d);

  JsonValue v;
  ASSERT_TRUE(ParseJson(a.MarshalJSON(), &v).ok());
  // Asserted because the lines below index the members. They also fix the order of the keys, not
  // just their presence.
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "private_key");
  EXPECT_EQ(v.members[0].second.text, a.PrivateKeyStr());
  EXPECT_EQ(v.members[1].first, "public_key");
  EXPECT_EQ(v.members[1].second.text, a.PublicKeyStr());
  EXPECT_EQ(v.members[2].first, "blockchain_address");
  EXPECT_EQ(v.members[2].second.text, a.BlockchainAddress());
}

// keys is the number of JSON members expected in the signing payload: six fixed ones, plus one for
// a non-empty type and one for a non-empty payload. A type alone gives 7, both give 8.
struct PayloadCase {
  const char* name;
  std::string type, payload;
  size_t keys;
};

TEST_F(WalletTxTest, SigningPayloadIsTheLedgersBytes) {
  const PayloadCase cases[] = {
      {"plain", "", "", 6},
      {"typed", "x", "y", 8},
      {"type_only", "claim_hex", "", 7},
      {"escaped", "mint_item", R"({"name":"<a&b>"})", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wallet::UnsignedTransaction tx = wallet::NewTypedTransaction(hd_.PrivateKey(), hd_.PublicKey(), hd_.BlockchainAddress(),
                                                         recipient_, 1234, 56, c.type, c.payload);
    const std::string payload = tx.signingPayload();
    // The timestamp is taken from tx, since building the transaction stamps it. The comparison is
    // byte for byte because one different byte changes the hash, and a signature made over one
    // text would fail on the other.
    EXPECT_EQ(payload, TransactionSigningPayload(hd_.BlockchainAddress(), recipient_, 1234, 56, tx.Timestamp(),
                                                 c.type, c.payload));
    // The signature text is passed empty, yet the payloads must be equal: the signature is not
    // part of what is signed.
    TransactionPtr ledger = varnak::Transaction::NewTypedSignedTransaction(
        hd_.BlockchainAddress(), recipient_, 1234, 56, tx.Timestamp(), hd_.PublicKeyStr(), "", c.type, c.payload);
    EXPECT_EQ(payload, ledger->SigningPayload());

    JsonValue v;
    ASSERT_TRUE(ParseJson(payload, &v).ok());
    // Guards the indexing below; with eight members the optional two sit at the end, type before
    // payload.
    ASSERT_EQ(v.members.size(), c.keys);
    EXPECT_EQ(v.members[0].first, "network");
    EXPECT_EQ(v.members[0].second.text, "vazivevizid-1");
    if (c.keys == 8) {
      EXPECT_EQ(v.members[6].first, "type");
      EXPECT_EQ(v.members[7].first, "payload");
    }
    // The "escaped" row has both characters in its payload text, so they must appear in the output
    // as escapes.
    EXPECT_EQ(payload.find('<'), std::string::npos);
    EXPECT_EQ(payload.find('&'), std::string::npos);
  }
}

TEST_F(WalletTxTest, SignatureVerifiesWhereTheLedgerChecksIt) {
  wallet::UnsignedTransaction tx = wallet::NewTypedTransaction(hd_.PrivateKey(), hd_.PublicKey(), hd_.BlockchainAddress(),
                                                       recipient_, 5000, 10, "transfer_item", R"({"item":"i<1>"})");
  std::optional<Signature> first = tx.GenerateSignature();
  // Signing the same transaction twice gives different texts, so a signature cannot be compared
  // with a stored value. What counts is that both verify.
  std::optional<Signature> second = tx.GenerateSignature();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->String(), second->String());
  EXPECT_TRUE(LedgerAccepts(tx, *first));
  EXPECT_TRUE(LedgerAccepts(tx, *second));
  EXPECT_EQ(first->String().size(), 128u);
  EXPECT_TRUE(IsLowerHex(first->String()));
}

TEST_F(WalletTxTest, SignatureCoversEverySignedField) {
  // Type and payload are non-empty so that clearing or replacing them below really changes the
  // signed bytes.
  const wallet::UnsignedTransaction tx = wallet::NewTypedTransaction(
      hd_.PrivateKey(), hd_.PublicKey(), hd_.BlockchainAddress(), recipient_, 5000, 10, "t", "p");
  const Signature sig = *tx.GenerateSignature();
  using Mutation = void (*)(wallet::UnsignedTransaction&);
  const std::pair<const char*, Mutation> mutations[] = {
      {"value", [](wallet::UnsignedTransaction& t) { t.value += 1; }},
      {"fee", [](wallet::UnsignedTransaction& t) { t.fee += 1; }},
      {"timestamp", [](wallet::UnsignedTransaction& t) { t.timestamp += 1; }},
      {"recipient", [](wallet::UnsignedTransaction& t) { t.recipientBlockchainAddress += "x"; }},
      {"sender", [](wallet::UnsignedTransaction& t) { t.senderBlockchainAddress += "x"; }},
      {"type", [](wallet::UnsignedTransaction& t) { t.txType = ""; }},
      {"payload", [](wallet::UnsignedTransaction& t) { t.payload = "q"; }},
      {"public_key", [](wallet::UnsignedTransaction& t) { t.senderPublicKey = NewWallet().PublicKey(); }},
  };
  // The baseline: without an accepted original, the rejections below would prove nothing about the
  // changed fields.
  ASSERT_TRUE(LedgerAccepts(tx, sig));
  for (const auto& [name, mutate] : mutations) {
    // A fresh copy for each row, so that a rejection is due to one change and not to those before
    // it.
    wallet::UnsignedTransaction changed = tx;
    mutate(changed);
    EXPECT_FALSE(LedgerAccepts(changed, sig)) << name;
  }
}

TEST_F(WalletTxTest, EachBuildIsStampedAndSignsOnlyItsOwnPayload) {
  // The two clock readings bracket both builds. Equal values are allowed, since two calls may read
  // the same nanosecond count.
  const int64_t before = NowNanos();
  wallet::UnsignedTransaction a = wallet::NewTransaction(hd_.PrivateKey(), hd_.PublicKey(), hd_.BlockchainAddress(),
                                                 recipient_, 77);
  wallet::UnsignedTransaction b = wallet::NewTransaction(hd_.PrivateKey(), hd_.PublicKey(), hd_.BlockchainAddress(),
                                                 recipient_, 77);
  const int64_t after = NowNanos();
  EXPECT_LE(before, a.Timestamp());
  EXPECT_LE(a.Timestamp(), b.Timestamp());
  EXPECT_LE(b.Timestamp(), after);
  // The two transactions differ in nothing but their timestamps. If these were equal, the payloads
  // would be too, and a's signature would rightly be accepted for b.
  if (a.Timestamp() != b.Timestamp()) {
    EXPECT_FALSE(LedgerAccepts(b, *a.GenerateSignature()));
  }
  EXPECT_TRUE(LedgerAccepts(a, *a.GenerateSignature()));
  EXPECT_TRUE(LedgerAccepts(b, *b.GenerateSignature()));
}

TEST_F(WalletTxTest, ConstructorsFillFeeKindAndPayload) {
  // "s" and "r" are not addresses; the constructors store what they are given.
  const wallet::UnsignedTransaction plain = wallet::NewTransaction(hd_.PrivateKey(), hd_.PublicKey(), "s", "r", 9);
  EXPECT_EQ(plain.Fee(), 0);
  EXPECT_EQ(plain.value, 9);
  EXPECT_TRUE(plain.txType.empty() && plain.payload.empty());
  const wallet::UnsignedTransaction withFee =
      wallet::NewTransactionWithFee(hd_.PrivateKey(), hd_.PublicKey(), "s", "r", 9, 3);
  EXPECT_EQ(withFee.Fee(), 3);
  EXPECT_TRUE(withFee.txType.empty() && withFee.payload.empty());
  // No test of the amounts is made here.
  const wallet::UnsignedTransaction odd = wallet::NewTransactionWithFee(hd_.PrivateKey(), hd_.PublicKey(), "s", "r", -5, -1);
  EXPECT_EQ(odd.value, -5);
  EXPECT_EQ(odd.Fee(), -1);

  // The wallet supplies its own keys and address as the sender, so the caller names just the
  // recipient and the value.
  const wallet::UnsignedTransaction created = hd_.CreateTransaction(recipient_, 250);
  EXPECT_EQ(created.Fee(), 0);
  EXPECT_TRUE(created.txType.empty() && created.payload.empty());
  EXPECT_EQ(created.senderBlockchainAddress, hd_.BlockchainAddress());
  EXPECT_EQ(created.recipientBlockchainAddress, recipient_);
  EXPECT_EQ(created.value, 250);
  EXPECT_EQ(created.senderPrivateKey.d, hd_.PrivateKey().d);
  EXPECT_EQ(created.senderPublicKey, hd_.PublicKey());
  EXPECT_TRUE(LedgerAccepts(created, *created.GenerateSignature()));
}

TEST_F(WalletTxTest, KeysThatCannotSignOrDoNotMatch) {
  const Wallet other = NewWallet();
  // signs tells whether a signature is produced at all. Text that is not hex, empty text, zero and
  // a number at or above the group order give no usable key. Another wallet's key does sign, but
  // not for this public key.
  struct Case {
    const char* name;
    std::string keyText;
    bool signs;
  } cases[] = {
      {"not_hex", "zz", false},
      {"empty", "", false},
      {"zero", "00", false},
      {"order_or_above", std::string(64, 'f'), false},
      {"other_wallets_key", other.PrivateKeyStr(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing reports no error for bad text; the failure shows up later, when GenerateSignature
    // returns nullopt.
    const varnak::PrivateKey key = PrivateKeyFromString(c.keyText, hd_.PublicKey());
    const wallet::UnsignedTransaction tx =
        wallet::NewTransaction(key, hd_.PublicKey(), hd_.BlockchainAddress(), recipient_, 1);
    std::optional<Signature> sig = tx.GenerateSignature();
    EXPECT_EQ(sig.has_value(), c.signs);
    if (sig) {
      // Checked against the public key in tx, which does not belong to the key that signed.
      EXPECT_FALSE(LedgerAccepts(tx, *sig));
    }
  }
}

TEST_F(WalletTxTest, SignedRequestCarriesEveryFieldAsTheNodeReadsIt) {
  const wallet::UnsignedTransaction tx = wallet::NewTypedTransaction(hd_.PrivateKey(), hd_.PublicKey(),
                                                             hd_.BlockchainAddress(), recipient_, 42, 7, "k", "p");
  const Signature sig = *tx.GenerateSignature();
  varnak::TransactionRequest parsed;
  // Goes through JSON and back, so the checks below cover the names and number formats on the wire
  // and not just the struct in memory.
  ASSERT_TRUE(parsed.UnmarshalJSON(tx.SignedRequest(sig).MarshalJSON()).ok());
  EXPECT_TRUE(parsed.Validate());
  EXPECT_EQ(parsed.SenderBlockchainAddress, hd_.BlockchainAddress());
  EXPECT_EQ(parsed.RecipientBlockchainAddress, recipient_);
  EXPECT_EQ(parsed.SenderPublicKey, hd_.PublicKeyStr());
  EXPECT_EQ(parsed.Value, 42);
  EXPECT_EQ(parsed.Fee, 7);
  EXPECT_EQ(parsed.Timestamp, tx.Timestamp());
  EXPECT_EQ(parsed.Signature, sig.String());
  EXPECT_EQ(parsed.Type, "k");
  EXPECT_EQ(parsed.Payload, "p");

  // With no type and payload, the optional fields stay unset instead of holding empty texts. This
  // agrees with the signing payload, which leaves out both members in that case.
  const wallet::UnsignedTransaction plain = hd_.CreateTransaction(recipient_, 1);
  const varnak::TransactionRequest req = plain.SignedRequest(*plain.GenerateSignature());
  EXPECT_FALSE(req.Type.has_value());
  EXPECT_FALSE(req.Payload.has_value());
}

// parses is the expected result of UnmarshalJSON; valid is the expected result of Validate and is
// looked at just for bodies that parse.
struct RequestCase {
  const char* name;
  std::string body;
  bool parses;
  bool valid;
};

TEST(WalletTransactionRequest, ValidateNeedsAllFiveFieldsPresent) {
  // Four of the five fields, left open at the end so that each row can add its own form of value.
  const std::string full = R"("sender_private_key":"k","sender_blockchain_address":"s",)"
                           R"("recipient_blockchain_address":"r","sender_public_key":"p")";
  // Presence counts, not content: an empty text passes, while null is the same as a missing key. A
  // later null also cancels an earlier value. A number is refused at parsing, because value has to
  // be a text.
  const RequestCase cases[] = {
      {"all_present", "{" + full + R"(,"value":"1.5"})", true, true},
      {"value_empty_text", "{" + full + R"(,"value":""})", true, true},
      {"all_empty_texts",
       R"({"sender_private_key":"","sender_blockchain_address":"","recipient_blockchain_address":"",)"
       R"("sender_public_key":"","value":""})",
       true, true},
      {"value_null", "{" + full + R"(,"value":null})", true, false},
      {"value_missing", "{" + full + "}", true, false},
      {"value_then_null", "{" + full + R"(,"value":"1","value":null})", true, false},
      {"keys_in_capitals", R"({"SENDER_PRIVATE_KEY":"k","Sender_Blockchain_Address":"s",)"
                           R"("recipient_blockchain_address":"r","sender_public_key":"p","VALUE":"2"})",
       true, true},
      {"unknown_keys_ignored", "{" + full + R"(,"value":"1","fee":5})", true, true},
      {"trailing_bytes_ignored", "{" + full + R"(,"value":"1"} trailing)", true, true},
      {"value_as_number", "{" + full + R"(,"value":1})", false, false},
      {"not_an_object", "[1]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wallet::PagePaymentRequest req;
    const Status s = req.UnmarshalJSON(c.body);
    EXPECT_EQ(s.ok(), c.parses) << s.message();
    if (s.ok()) {
      EXPECT_EQ(req.Validate(), c.valid);
    }
  }

  // Each single missing field fails on its own.
  const char* keys[] = {"sender_private_key", "sender_blockchain_address", "recipient_blockchain_address",
                        "sender_public_key", "value"};
  for (const char* missing : keys) {
    std::string body = "{";
    for (const char* k : keys) {
      // Compares pointers, not characters. That is enough because missing is itself taken from the
      // keys array.
      if (k == missing) continue;
      // A size above 1 means a member already follows the brace. Testing the size instead of the
      // index keeps the commas right when the first key is the one left out.
      if (body.size() > 1) body += ",";
      body += std::string("\"") + k + "\":\"x\"";
    }
    body += "}";
    wallet::PagePaymentRequest req;
    // Parsing must still succeed: a missing field is noticed by Validate and not by UnmarshalJSON.
    ASSERT_TRUE(req.UnmarshalJSON(body).ok());
    EXPECT_FALSE(req.Validate()) << missing;
  }
}

}  // namespace
}  // namespace varnak
