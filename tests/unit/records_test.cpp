// Blocks, transactions and transaction requests: JSON forms and hashes.
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "crypto/hash.h"
#include "ledger/block.h"
#include "ledger/transaction.h"

namespace varnak {
namespace {

// The exact text of a default-constructed Block. It serves both as an expected result and as a
// template: later tests search it for its run of 64 zeros or for the word `null` and replace what
// they find, so each of these must keep a single place in the text.
const std::string kZeroBlockText =
    R"({"timestamp":0,"nonce":0,"previous_hash":"0000000000000000000000000000000000000000000000000000000000000000","transactions":null,"difficulty":0,"mining_time":0})";

TEST(BlockTest, AllZeroBlockTextAndHash) {
  Block zero;
  EXPECT_EQ(zero.MarshalJSON(), kZeroBlockText);
  // The digest is written out, not computed, so a change in key order, spacing or number format
  // fails here even if writer and hash still agree with each other.
  EXPECT_EQ(zero.HashStr(), "0e90fa7f38ff6b80e2357f84cb843a6c170efe655b1e54f469cc0ec958dfbdbb");
  // Ties the ready-made ZeroBlockHash to a hash taken now. Should the block's encoding change, the
  // two would part and this line would show it.
  EXPECT_EQ(HashText(ZeroBlockHash()), zero.HashStr());
}

TEST(BlockTest, EmptyAndNullTransactionListsHashDifferently) {
  Block a;
  Block b;
  // The flag alone separates an empty list, written `[]`, from no list, written `null`. The list
  // itself has no entries in either block, so the hash difference comes from those few bytes.
  b.hasTransactions = true;
  EXPECT_NE(a.HashStr(), b.HashStr());
  EXPECT_NE(b.MarshalJSON().find("\"transactions\":[]"), std::string::npos);
  Block read;
  ASSERT_TRUE(read.UnmarshalJSON(b.MarshalJSON()).ok());
  EXPECT_EQ(read.HashStr(), b.HashStr());
  // The same object is reused on purpose: it holds an empty list from the read above, and an
  // explicit `null` must clear that state.
  ASSERT_TRUE(read.UnmarshalJSON(kZeroBlockText).ok());
  EXPECT_FALSE(read.HasTransactions());
}

// Hashes are taken over the text the writer makes, encoded in a buffer the
// thread keeps between hashes: whatever an earlier hash left there (a text
// above the size the buffer keeps, a shorter one), and when a hash is taken
// while the thread's buffer is in use, each hash is of its own text only.
TEST(BlockTest, HashesAreOfTheirOwnTextWhateverCameBefore) {
  // Each record carries 128 + 140 = 268 characters of key and signature, so 6000 of them come to
  // at least 1,608,000 bytes before any other field is counted.
  std::vector<TransactionPtr> many;
  for (int i = 0; i < 6000; ++i) {
    many.push_back(Transaction::NewTypedSignedTransaction("1A", "1B", i, 1, i, std::string(128, 'a'),
                                                          std::string(140, 'b'), "", ""));
  }
  auto big = Block::NewBlock(1, ZeroBlockHash(), many, true, 3, 4);
  // Guards the test's own premise. If kKeepBytes grew past this text, the oversized case would no
  // longer be exercised, and the checks below would pass without showing it.
  ASSERT_GT(big->MarshalJSON().size(), ScratchJsonWriter::kKeepBytes);
  Block zero;
  auto small = Transaction::NewTypedSignedTransaction("A", "B", 5, 1, 7, "", "", "", "");
  // Within a round a long text is followed by short ones. The second round adds the reverse,
  // asking for the big block's hash after the short texts.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(big->Hash(), Sha256(big->MarshalJSON()));
    EXPECT_EQ(zero.HashStr(), "0e90fa7f38ff6b80e2357f84cb843a6c170efe655b1e54f469cc0ec958dfbdbb");
    EXPECT_EQ(small->Hash(), Sha256(small->MarshalJSON()));
    EXPECT_EQ(many[5999]->Hash(), Sha256(many[5999]->MarshalJSON()));
  }
  // Inside a use of the thread's writer: the hashes are still of their own
  // texts, and the writer in use keeps its own.
  ScratchJsonWriter outer;
  // Stops halfway, with a key still waiting for its value, so the hashes below are taken while
  // this writer holds unfinished text.
  outer->BeginObject().Key("k");
  EXPECT_EQ(zero.HashStr(), "0e90fa7f38ff6b80e2357f84cb843a6c170efe655b1e54f469cc0ec958dfbdbb");
  EXPECT_EQ(small->Hash(), Sha256(small->MarshalJSON()));
  // Finishing the object now shows that nothing was lost or mixed in: a byte left by one of the
  // hashes would appear in the text compared next.
  outer->Int(1).EndObject();
  EXPECT_EQ(outer->str(), R"({"k":1})");
}

TEST(BlockTest, UpperCasePreviousHashReadsAndWritesLowerCase) {
  std::string upper = kZeroBlockText;
  const std::string lower_hash = "0e90fa7f38ff6b80e2357f84cb843a6c170efe655b1e54f469cc0ec958dfbdbb";
  std::string upper_hash = "0E90FA7F38FF6B80E2357F84CB843A6C170EFE655B1E54F469CC0EC958DFBDBB";
  // The search text is 64 zeros, which only the hash field contains. The replacement is also 64
  // characters long, so the rest of the block is untouched.
  upper.replace(upper.find(std::string(64, '0')), 64, upper_hash);
  Block b;
  ASSERT_TRUE(b.UnmarshalJSON(upper).ok());
  EXPECT_NE(b.MarshalJSON().find(lower_hash), std::string::npos);
  // Together with the line above this shows that the spelling that was read is not kept. Two
  // spellings of one previous hash therefore give the same block text.
  EXPECT_EQ(b.MarshalJSON().find(upper_hash), std::string::npos);
}

TEST(BlockTest, BadPreviousHashIsRefusedWithQuotedText) {
  // The message quotes the refused text as a JSON string, so `a"b` is reported as `"a\"b"`. A
  // missing key and a `null` both report an empty text. Of the hex cases, 62 letters are too few,
  // while 63 letters and a `g` have the right length but a character outside hex.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"timestamp":1})", R"(geçersiz previous_hash: "")"},
      {R"({"previous_hash":null})", R"(geçersiz previous_hash: "")"},
      {R"({"previous_hash":")" + std::string(62, 'a') + "\"}", "geçersiz previous_hash: \"" + std::string(62, 'a') + "\""},
      {R"({"previous_hash":")" + std::string(63, 'a') + "g\"}", "geçersiz previous_hash: \"" + std::string(63, 'a') + "g\""},
      {R"({"previous_hash":"a\"b"})", R"(geçersiz previous_hash: "a\"b")"},
  };
  for (const auto& c : cases) {
    Block b;
    Status st = b.UnmarshalJSON(c.json);
    // Fatal, because the message of an accepted read would say nothing useful. The input is
    // printed to tell the rows apart, as they have no names.
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.message(), c.error);
  }
}

TEST(BlockTest, NullEntryInTransactionListFails) {
  std::string text = kZeroBlockText;
  // Turns the list from `null` into a list with one `null` entry. The first is a valid block, as
  // an earlier test reads it; the second must be refused, since an entry has to be a record.
  text.replace(text.find("null"), 4, "[null]");
  Block b;
  EXPECT_FALSE(b.UnmarshalJSON(text).ok());
}

// Blocks in the form the writer produces are read by a direct path; every
// other spelling of the same JSON must read as the general rules give it.
// A block of a reward and a payment in the writer's spelling, and texts made
// from it by replacing one piece.
struct BlockText {
  // Members are initialised in the order they are declared, and the later texts are joined from
  // the earlier ones. Moving `canonical` or `payment` above the pieces they use would read strings
  // not yet constructed.
  const std::string prev = "0e90fa7f38ff6b80e2357f84cb843a6c170efe655b1e54f469cc0ec958dfbdbb";
  const std::string key = std::string(128, 'a');
  const std::string sig = std::string(128, 'b');
  // Has just the five required keys, so the optional ones are seen absent here and present in the
  // payment.
  const std::string reward =
      R"({"sender_blockchain_address":"THE BLOCKCHAIN","recipient_blockchain_address":"1Miner","value":5,"fee":0,"timestamp":7})";
  const std::string payment = R"({"sender_blockchain_address":"1From","recipient_blockchain_address":"1To","value":3,"fee":1,"timestamp":8,"sender_public_key":")" +
                              key + R"(","signature":")" + sig + R"(","type":"mint_item","payload":"x\u003cy\n"})";
  // Must match the writer byte for byte, since the tests compare MarshalJSON with it. The negative
  // nonce brings a sign into the number reading.
  const std::string canonical = R"({"timestamp":11,"nonce":-4,"previous_hash":")" + prev +
                                R"(","transactions":[)" + reward + "," + payment +
                                R"(],"difficulty":3,"mining_time":9})";

  // Replaces the first occurrence only, so `"fee":0` changes the reward, which comes first. A
  // piece that is not found fails the test, as the row would otherwise run on unedited text. The
  // check is not fatal because gtest's fatal ones cannot be used in a function that returns a
  // value.
  static std::string with(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
};

TEST(BlockTest, EverySpellingReadsAsTheGeneralRulesGiveIt) {
  const BlockText t;
  const std::string& prev = t.prev;
  const std::string& reward = t.reward;
  const std::string& payment = t.payment;
  const std::string& canonical = t.canonical;
  const auto with = &BlockText::with;
  // Rows fall into three groups. A different spelling of the same block expects `canonical`; a
  // text with another meaning expects its own normal form, as a missing fee comes back as
  // `"fee":0`; a refused text expects "". Note that `3.0` is refused although it equals a whole
  // number, and that the short hash has 62 digits after losing two.
  struct Case {
    std::string name;
    std::string text;
    std::string expect;  // the canonical text read back, or "" for a refusal
  } cases[] = {
      {"canonical", canonical, canonical},
      {"white space", with(with(canonical, "{\"timestamp\":11", "{ \"timestamp\" : 11"), ",\"value\":3", " ,\n\"value\": 3"),
       canonical},
      {"keys in another order", with(with(canonical, "\"nonce\":-4,", ""), "\"mining_time\":9", "\"mining_time\":9,\"nonce\":-4"),
       canonical},
      {"key in upper case", with(canonical, "\"fee\":1", "\"FEE\":1"), canonical},
      {"later duplicate wins", with(canonical, "\"nonce\":-4", "\"nonce\":1,\"nonce\":-4"), canonical},
      {"unknown key", with(canonical, "\"difficulty\":3", "\"extra\":[1,{}],\"difficulty\":3"), canonical},
      {"upper-case previous hash", with(canonical, prev, "0E90FA7F38FF6B80E2357F84CB843A6C170EFE655B1E54F469CC0EC958DFBDBB"),
       canonical},
      {"escaped text", with(canonical, "x\\u003cy\\n", "x<\\u0079\\n"), canonical},
      {"missing fee reads as 0", with(canonical, ",\"fee\":1,\"timestamp\":8", ",\"timestamp\":8"),
       with(canonical, ",\"fee\":1,\"timestamp\":8", ",\"fee\":0,\"timestamp\":8")},
      {"empty type is written as absent", with(canonical, ",\"type\":\"mint_item\"", ",\"type\":\"\""),
       with(canonical, ",\"type\":\"mint_item\"", "")},
      {"null list", with(canonical, "[" + reward + "," + payment + "]", "null"),
       with(canonical, "[" + reward + "," + payment + "]", "null")},
      {"empty list", with(canonical, "[" + reward + "," + payment + "]", "[]"),
       with(canonical, "[" + reward + "," + payment + "]", "[]")},
      {"fractional value", with(canonical, "\"value\":3", "\"value\":3.0"), ""},
      {"value as text", with(canonical, "\"value\":3", "\"value\":\"3\""), ""},
      {"nonce as text", with(canonical, "\"nonce\":-4", "\"nonce\":\"-4\""), ""},
      {"short previous hash", with(canonical, prev, prev.substr(2)), ""},
      {"unclosed block", canonical.substr(0, canonical.size() - 1), ""},
      {"unterminated text", with(canonical, "\"1Miner\"", "\"1Miner"), ""},
  };
  for (const auto& c : cases) {
    Block b;
    const Status st = b.UnmarshalJSON(c.text);
    // An empty text can mark a refusal because the encoding of a block is never empty, so no
    // accepted row could need it.
    if (c.expect.empty()) {
      EXPECT_FALSE(st.ok()) << c.name;
    } else {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_EQ(b.MarshalJSON(), c.expect) << c.name;
    }
  }
}

// A reading into a fresh block says its bytes are the block's own encoding
// only when they are, and then gives each transaction's span as the writer
// does; the chain file's load trusts it in place of encoding and comparing.
TEST(BlockTest, ReadProofHoldsOnlyForTheWritersOwnBytes) {
  const BlockText t;
  const auto with = &BlockText::with;
  // The writer's spelling without escapes, so that the reading can prove it.
  const std::string plainPayment = with(t.payment, "x\\u003cy\\n", "plain");
  // Starts from the canonical block and swaps in the payment without escapes, so every other byte
  // stays in the writer's spelling.
  const std::string plain = with(t.canonical, t.payment, plainPayment);
  // Used as search text in the rows, so it must equal the list inside `plain` exactly, brackets
  // and comma included.
  const std::string list = "[" + t.reward + "," + plainPayment + "]";
  struct Case {
    std::string name;
    std::string text;
    bool exact;
  } cases[] = {
      {"writer's spelling", plain, true},
      {"null list", with(plain, list, "null"), true},
      {"empty list", with(plain, list, "[]"), true},
      {"reward only", with(plain, list, "[" + t.reward + "]"), true},
      {"payment without key or type", with(with(plain, ",\"type\":\"mint_item\"", ""), ",\"sender_public_key\":\"" + t.key + "\"", ""), true},
      {"space after a colon", with(plain, "\"nonce\":-4", "\"nonce\": -4"), false},
      {"space before a text", with(plain, "\"recipient_blockchain_address\":\"1To\"", "\"recipient_blockchain_address\": \"1To\""), false},
      {"space before an optional text", with(plain, "\"type\":\"mint_item\"", "\"type\": \"mint_item\""), false},
      {"space before the list", with(plain, list, " " + list), false},
      {"space after the bracket", with(plain, list, "[ " + list.substr(1)), false},
      {"space between records", with(plain, t.reward + ",", t.reward + ", "), false},
      {"space before the closing bracket", with(plain, list, list.substr(0, list.size() - 1) + " ]"), false},
      {"minus zero", with(plain, "\"fee\":0", "\"fee\":-0"), false},
      {"upper-case previous hash", with(plain, t.prev, "0E90FA7F38FF6B80E2357F84CB843A6C170EFE655B1E54F469CC0EC958DFBDBB"), false},
      {"escaped letter", with(plain, "\"1Miner\"", "\"\\u0031Miner\""), false},
      {"escape the writer also writes", with(plain, "plain", "x\\u003cy\\n"), false},
      {"character the writer escapes", with(plain, "plain", "x<y"), false},
      {"text beyond ASCII", with(plain, "plain", "\xc3\xbc"), false},
      {"byte that is not UTF-8", with(plain, "plain", "\xff"), false},
      {"empty signature", with(plain, "\"signature\":\"" + t.sig + "\"", "\"signature\":\"\""), false},
      {"keys in another order", with(with(plain, "\"nonce\":-4,", ""), "\"mining_time\":9", "\"mining_time\":9,\"nonce\":-4"), false},
  };
  for (const auto& c : cases) {
    JsonCursor cursor(c.text);
    Block b;
    Block::ReadProof proof;
    // A proof left from another block must not carry over.
    proof.spans.emplace_back(1, 2);
    // Must succeed for inexact rows too: a spelling that cannot be proven is still a valid block
    // and only loses the shortcut.
    ASSERT_TRUE(b.ReadJSON(cursor, &proof).ok()) << c.name;
    // The reader has to stop right behind the closing brace, neither short of it nor beyond.
    EXPECT_EQ(cursor.Position(), c.text.size()) << c.name;
    EXPECT_EQ(proof.exact, c.exact) << c.name;
    JsonWriter w;
    std::vector<std::pair<size_t, size_t>> spans;
    // Encodes the block that was read and collects the writer's spans, which are the reference for
    // those the reading reported.
    b.WriteJSON(w, &spans);
    if (proof.exact) {
      EXPECT_EQ(w.str(), c.text) << c.name;
      // For the `null` and empty lists both sides must be empty, so the pair planted before the
      // reading would be caught here.
      EXPECT_EQ(proof.spans, spans) << c.name;
    }
  }
}

// A field the text leaves out keeps the value the record had, whichever way
// the record is read.
TEST(TransactionTest, AbsentFieldsKeepTheirValues) {
  // The texts differ by one space after the first colon. That takes the second out of the writer's
  // spelling, so both ways of reading are run.
  for (const std::string text :
       {R"({"sender_blockchain_address":"1A","recipient_blockchain_address":"1B","value":1,"fee":0,"timestamp":2})",
        R"({"sender_blockchain_address": "1A","recipient_blockchain_address":"1B","value":1,"fee":0,"timestamp":2})"}) {
    Transaction t;
    // Neither text mentions payload or type, so these values can survive only if the reading
    // leaves absent fields alone.
    t.MutablePayload() = "kept";
    t.MutableTxType() = "claim_hex";
    ASSERT_TRUE(t.UnmarshalJSON(text).ok()) << text;
    EXPECT_EQ(t.Payload(), "kept") << text;
    EXPECT_EQ(t.TxType(), "claim_hex") << text;
    EXPECT_EQ(t.Sender(), "1A") << text;
  }
}

// A copy of a record owns its texts: changing one leaves the other, and the
// texts a record reads over a copy do not reach the original.
TEST(TransactionTest, ACopyOwnsItsKeySignatureTypeAndPayload) {
  auto signedOne = Transaction::NewTypedSignedTransaction("1A", "1B", 5, 1, 7, "pk", "sig", "claim_hex", "{}");
  Transaction copy = *signedOne;
  // Changes one text by assignment and another in place. If either were shared with the original,
  // the checks below would see it there.
  copy.MutableSignature() = "other";
  copy.MutablePayload().clear();
  EXPECT_EQ(signedOne->SignatureText(), "sig");
  EXPECT_EQ(signedOne->Payload(), "{}");
  EXPECT_EQ(copy.SenderPublicKey(), "pk");
  EXPECT_EQ(copy.TxType(), "claim_hex");

  Transaction assigned;
  // Assignment is a separate operation from the copy construction above and has to give the same
  // independence.
  assigned = *signedOne;
  // The text gives a new key and an empty payload but no signature. The three fields then show the
  // three outcomes: replaced by `pk2`, emptied, and kept as `sig`.
  ASSERT_TRUE(assigned
                  .UnmarshalJSON(R"({"sender_blockchain_address":"1A","recipient_blockchain_address":"1B",)"
                                 R"("value":5,"fee":1,"timestamp":7,"sender_public_key":"pk2","payload":""})")
                  .ok());
  EXPECT_EQ(assigned.SenderPublicKey(), "pk2");
  // A present empty text clears the field, while an absent key would have left `{}`. As the writer
  // omits empty texts, reading a record's own encoding over a used object does not clear its old
  // optional fields; that takes a fresh one.
  EXPECT_EQ(assigned.Payload(), "");
  EXPECT_EQ(assigned.SignatureText(), "sig");
  EXPECT_EQ(signedOne->SenderPublicKey(), "pk");
  EXPECT_EQ(signedOne->Payload(), "{}");

  // A reward read into a record that has texts keeps them, as any absent field.
  Transaction reward = *signedOne;
  ASSERT_TRUE(reward
                  .UnmarshalJSON(R"({"sender_blockchain_address":"THE BLOCKCHAIN",)"
                                 R"("recipient_blockchain_address":"1B","value":5,"fee":0,"timestamp":9})")
                  .ok());
  EXPECT_EQ(reward.SignatureText(), "sig");
  EXPECT_EQ(reward.Sender(), "THE BLOCKCHAIN");
}

TEST(TransactionTest, EmptyOptionalTextsAreOmittedAndChangeTheHash) {
  auto t = Transaction::NewTypedSignedTransaction("A", "B", 5, 1, 7, "", "", "", "");
  EXPECT_EQ(t->MarshalJSON(),
            R"({"sender_blockchain_address":"A","recipient_blockchain_address":"B","value":5,"fee":1,"timestamp":7})");
  // Taken before the signature is set, so the last check also shows that a hash follows later
  // changes made through the Mutable accessors.
  const std::string five_key_hash = t->HashStr();
  t->MutableSignature() = std::string(128, 'a');
  EXPECT_EQ(t->MarshalJSON(), R"({"sender_blockchain_address":"A","recipient_blockchain_address":"B","value":5,"fee":1,"timestamp":7,"signature":")" +
                                  std::string(128, 'a') + "\"}");
  EXPECT_NE(t->HashStr(), five_key_hash);
}

TEST(TransactionTest, SigningPayloadCarriesNetworkAndEscapes) {
  auto t = Transaction::NewTypedSignedTransaction("A", "B", 5, 0, 7, "pk", "sig", "mint_item", "{\"kind\":\"<&>\"}");
  EXPECT_EQ(t->SigningPayload(),
            R"({"network":"vazivevizid-1","sender_blockchain_address":"A","recipient_blockchain_address":"B","value":5,"fee":0,"timestamp":7,"type":"mint_item","payload":"{\"kind\":\"\u003c\u0026\u003e\"}"})");
  EXPECT_NE(t->MarshalJSON().find(R"(\u003c\u0026\u003e)"), std::string::npos);
  auto plain = Transaction::NewTypedSignedTransaction("A", "B", 5, 0, 7, "pk", "sig", "", "");
  // With empty type and payload their keys disappear altogether, as they do in the record's own
  // encoding.
  EXPECT_EQ(plain->SigningPayload(),
            R"({"network":"vazivevizid-1","sender_blockchain_address":"A","recipient_blockchain_address":"B","value":5,"fee":0,"timestamp":7})");
}

TEST(TransactionRequestTest, Validate) {
  const std::string k128(128, 'a');
  // Builds a new valid request for each row, so one row's change cannot reach the next. Fee is
  // left unset, which makes the unchanged row a test that it is optional.
  auto full = [&] {
    TransactionRequest r;
    r.SenderBlockchainAddress = "s";
    r.RecipientBlockchainAddress = "r";
    r.SenderPublicKey = k128;
    r.Value = 1;
    r.Timestamp = 1;
    r.Signature = k128;
    return r;
  };
  // Presence and content are checked apart: a Value of 0 passes while a reset Value fails. For the
  // texts presence is not enough, as an empty signature and a key of 127 characters, one short,
  // are both refused.
  struct Case {
    const char* name;
    std::function<void(TransactionRequest&)> change;
    bool valid;
  } cases[] = {
      {"complete, no fee", [](TransactionRequest&) {}, true},
      {"empty signature", [](TransactionRequest& r) { r.Signature = ""; }, false},
      {"127-char key", [&](TransactionRequest& r) { r.SenderPublicKey = std::string(127, 'a'); }, false},
      {"no sender", [](TransactionRequest& r) { r.SenderBlockchainAddress.reset(); }, false},
      {"no value", [](TransactionRequest& r) { r.Value.reset(); }, false},
      {"no timestamp", [](TransactionRequest& r) { r.Timestamp.reset(); }, false},
      {"zero value is present", [](TransactionRequest& r) { r.Value = 0; }, true},
  };
  for (const auto& c : cases) {
    TransactionRequest r = full();
    c.change(r);
    EXPECT_EQ(r.Validate(), c.valid) << c.name;
    // No row sets a fee, so this holds for valid and invalid requests alike.
    EXPECT_EQ(r.FeeOrZero(), 0);
  }
}

TEST(TransactionRequestTest, ReadsPresenceAndNulls) {
  TransactionRequest r;
  // One text covers several rules: keys match whatever their case, `null` leaves a field unset, an
  // empty text counts as present, and whatever follows the closing brace is ignored.
  ASSERT_TRUE(r.UnmarshalJSON(R"({"Value":5,"fee":null,"type":"","SIGNATURE":"x"} trailing)").ok());
  EXPECT_EQ(r.Value, 5);
  EXPECT_FALSE(r.Fee.has_value());
  EXPECT_TRUE(r.Type.has_value());
  EXPECT_EQ(r.Signature, "x");
  TransactionRequest bad;
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"value":"5"})").ok());
  // The fractional timestamp is refused, not rounded to a whole number.
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"value":null,"timestamp":1.5})").ok());
}

// A record relayed to a peer and read back there is the same record: the
// same nine fields and hash. The relay body carries an empty type and
// payload as present empty texts.
TEST(TransactionRequestTest, RecordToRelayRequestAndBack) {
  // Full-length texts are needed because the request is validated on its way back, and a key of
  // 127 characters would not pass.
  const std::string key(128, 'a'), sig(128, 'b');
  // The rows include values that are easy to lose: an amount of 0 beside a fee of 3, and the type
  // `Gift ` whose capital and trailing space must come back unchanged.
  const struct {
    const char* name;
    TransactionPtr record;
  } cases[] = {
      {"plain", Transaction::NewTypedSignedTransaction("A", "B", 5, 0, 7, key, sig, "", "")},
      {"typed", Transaction::NewTypedSignedTransaction("A", "B", 0, 3, 9, key, sig, "transfer_item", "{\"item\":1}")},
      {"unknown type kept", Transaction::NewTypedSignedTransaction("A", "B", 1, 0, 9, key, sig, "Gift ", "x")},
  };
  for (const auto& c : cases) {
    // The whole trip is record to request to text, then text to request to record, with Validate
    // in between as a relayed request must pass it too.
    const std::string body = TransactionRequest::FromRecord(*c.record).MarshalJSON();
    TransactionRequest read;
    ASSERT_TRUE(read.UnmarshalJSON(body).ok()) << c.name;
    ASSERT_TRUE(read.Validate()) << c.name;
    TransactionPtr back = read.Record();
    // The body carries `"type":""`, but the rebuilt record must omit the key again as the original
    // does. If it wrote the empty text, the bytes and so the hash would differ.
    EXPECT_EQ(back->MarshalJSON(), c.record->MarshalJSON()) << c.name;
    EXPECT_EQ(back->HashStr(), c.record->HashStr()) << c.name;
  }
  // Fixes the relay body's own key order, which is not the record's: the public key stands before
  // the value here, and after the timestamp in a record.
  EXPECT_EQ(TransactionRequest::FromRecord(*cases[0].record).MarshalJSON(),
            R"({"sender_blockchain_address":"A","recipient_blockchain_address":"B","sender_public_key":")" + key +
                R"(","value":5,"fee":0,"timestamp":7,"signature":")" + sig + R"(","type":"","payload":""})");
}

}  // namespace
}  // namespace varnak
