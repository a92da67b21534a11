// The canonical writer and the strict reader: the byte rules that every hash
// depends on, and the reading rules every form shares.
#include <gtest/gtest.h>

#include <random>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "ledger/block.h"
#include "ledger/blockchain.h"
#include "ledger/transaction.h"

namespace varnak {
namespace {

std::string W(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesEveryClassExactly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a/b\x7f", "\"a/b\x7f\""},                      // solidus and DEL unchanged
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa7\xc4\x9f", "\"\xc3\xa7\xc4\x9f\""},  // valid UTF-8 kept raw
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                        // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(W(c.in), c.out) << c.out;
}

TEST(JsonWriterTest, NestsWithCommasAndNoWhitespace) {
  JsonWriter w;
  w.BeginObject().Key("a").Int(-5).Key("b").BeginArray().Int(1).Null().Bool(true).EndArray().Key("c").BeginObject()
      .EndObject().Key("d").BeginArray().EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"a":-5,"b":[1,null,true],"c":{},"d":[]})");
  EXPECT_EQ(JsonStatus("success"), R"({"message":"success"})");
}

TEST(JsonReaderTest, RejectsMalformedTexts) {
  const char* bad[] = {"", "{", "{\"a\":}", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"\x01\"", "\"\\x\"",
                       "{} x", "[1 2]", "nul"};
  for (const char* t : bad) {
    JsonValue v;
    EXPECT_FALSE(ParseJson(t, &v).ok()) << t;
  }
}

TEST(JsonReaderTest, TrailingBytesOnlyWhenAllowed) {
  JsonValue v;
  EXPECT_FALSE(ParseJson("{\"a\":1} trailing", &v).ok());
  ASSERT_TRUE(ParseJson("{\"a\":1} trailing", &v, true).ok());
  EXPECT_EQ(v.Find("a")->integer, 1);
  EXPECT_TRUE(ParseJson(" {\"a\":1}\n ", &v).ok());
}

TEST(JsonReaderTest, StringsDecodeEscapesAndRepairUtf8) {
  JsonValue v;
  ASSERT_TRUE(ParseJson(R"("a\u00e7\ud83d\ude00\n\/")", &v).ok());
  EXPECT_EQ(v.text, "a\xc3\xa7\xf0\x9f\x98\x80\n/");
  ASSERT_TRUE(ParseJson("\"x\xff y\"", &v).ok());
  EXPECT_EQ(v.text, "x\xef\xbf\xbd y");
  ASSERT_TRUE(ParseJson(R"("\ud800x")", &v).ok());  // lone surrogate
  EXPECT_EQ(v.text, "\xef\xbf\xbdx");
}

TEST(JsonReaderTest, IntegerFieldsTakeOnlyInt64Literals) {
  struct Case {
    const char* json;
    bool ok;
    int64_t value;
  } cases[] = {
      {R"({"value":7})", true, 7},
      {R"({"value":-9223372036854775808})", true, INT64_MIN},
      {R"({"value":9223372036854775807})", true, INT64_MAX},
      {R"({"value":9223372036854775808})", false, 0},
      {R"({"value":1.0})", false, 0},
      {R"({"value":1e3})", false, 0},
      {R"({"value":"1"})", false, 0},
      {R"({"value":true})", false, 0},
      {R"({"value":null})", true, 42},  // null leaves the field unchanged
      {R"({"VALUE":5})", true, 5},      // key case does not matter
      {R"({"value":1,"Value":2})", true, 2},  // a later duplicate wins
      {R"({"other":"x","value":3})", true, 3},
  };
  for (const auto& c : cases) {
    Transaction t;
    t.value = 42;
    Status st = t.UnmarshalJSON(c.json);
    EXPECT_EQ(st.ok(), c.ok) << c.json << " " << st.message();
    if (c.ok) {
      EXPECT_EQ(t.value, c.value) << c.json;
    }
  }
}

TEST(JsonReaderTest, WrongTypeAnywhereFailsWholeText) {
  Transaction t;
  EXPECT_FALSE(t.UnmarshalJSON(R"({"sender_blockchain_address":5,"value":1})").ok());
  EXPECT_FALSE(t.UnmarshalJSON(R"([1])").ok());
  EXPECT_TRUE(t.UnmarshalJSON(R"({"unknown":[1,{"x":1}]})").ok());
}

TEST(JsonReaderTest, TypeErrorReportedUnlessTheTextIsMalformedFurtherOn) {
  struct Case {
    const char* json;
    const char* error;  // empty: the text reads
  } cases[] = {
      {R"({"value":"1","fee":2})", "json: cannot unmarshal string into field Transaction.value of type int64"},
      {R"({"value":1.5})", "json: cannot unmarshal number 1.5 into field Transaction.value of type int64"},
      // A syntax error after a type error is the one reported.
      {R"({"value":"1","fee":2,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"value":"1","x":[1,}])", "invalid character '}' looking for beginning of value"},
      // The first type error wins over later ones.
      {R"({"value":"1","fee":"2"})", "json: cannot unmarshal string into field Transaction.value of type int64"},
      {R"([0,0)", "unexpected end of JSON input"},
      {R"([0,0])", "json: cannot unmarshal array into value of type Transaction"},
      {R"({"unknown":{"deep":[1,2,{"x":"\u00e7"}]},"value":3})", ""},
      {"", "unexpected end of JSON input"},
      {R"({"value":3} x)", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    Transaction t;
    Status st = t.UnmarshalJSON(c.json);
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << c.json << " " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.error) << c.json;
    }
  }
}

// Every scalar field type, read from the same text by the tree path (ParseJson,
// then Read(const JsonValue&)) and by the cursor path (DecodeJson, then
// Read(JsonCursor&)): a null, a value of another type, a number that does not
// fit, a missing member and a value that reads leave the same field, the same
// presence flag and the same message on both.
TEST(JsonFieldsTest, EachFieldTypeReadsAlikeFromTheTreeAndTheCursor) {
  struct Record {
    int64_t i = -3;
    uint64_t u = 3;
    std::string s = "old";
    bool b = true;
    bool present[4] = {};
    std::string Field(char key) const {
      switch (key) {
        case 'i': return std::to_string(i);
        case 'u': return std::to_string(u);
        case 's': return s;
        default: return b ? "true" : "false";
      }
    }
    std::string All() const { return Field('i') + " " + Field('u') + " " + Field('s') + " " + Field('b'); }
  };
  // Fields are added to a reader in place: a reader's fields refer to the
  // reader itself (its form's name), so a copy must not outlive it.
  auto addFields = [](FieldReader& form, Record* r) {
    form.Int("i", &r->i, &r->present[0])
        .Uint("u", &r->u, &r->present[1])
        .String("s", &r->s, &r->present[2])
        .Bool("b", &r->b, &r->present[3]);
  };
  enum Presence { kAbsent, kPresent, kUnchanged };
  struct Case {
    char key;
    const char* value;  // nullptr: the member is missing
    const char* field;  // the field's value afterwards
    Presence presence;
    const char* error;        // empty: the text reads
    const char* cursorError;  // nullptr: the same as error
  } cases[] = {
      {'i', "null", "-3", kAbsent, "", nullptr},
      {'i', nullptr, "-3", kUnchanged, "", nullptr},
      {'i', "-9223372036854775808", "-9223372036854775808", kPresent, "", nullptr},
      {'i', R"("7")", "-3", kUnchanged, "json: cannot unmarshal string into field Form.i of type int64", nullptr},
      {'i', "true", "-3", kUnchanged, "json: cannot unmarshal bool into field Form.i of type int64", nullptr},
      {'i', "[7]", "-3", kUnchanged, "json: cannot unmarshal array into field Form.i of type int64", nullptr},
      {'i', "1.5", "-3", kUnchanged, "json: cannot unmarshal number 1.5 into field Form.i of type int64", nullptr},
      {'i', "9223372036854775808", "-3", kUnchanged,
       "json: cannot unmarshal number 9223372036854775808 into field Form.i of type int64", nullptr},
      {'u', "null", "3", kAbsent, "", nullptr},
      {'u', nullptr, "3", kUnchanged, "", nullptr},
      {'u', "18446744073709551615", "18446744073709551615", kPresent, "", nullptr},
      {'u', "0", "0", kPresent, "", nullptr},
      {'u', R"("1")", "3", kUnchanged, "json: cannot unmarshal string into field Form.u of type uint64", nullptr},
      {'u', "{}", "3", kUnchanged, "json: cannot unmarshal object into field Form.u of type uint64", nullptr},
      // A negative integer is named without its literal, a literal that is
      // not an int64 with it.
      {'u', "-1", "3", kUnchanged, "json: cannot unmarshal number into field Form.u of type uint64", nullptr},
      {'u', "1e3", "3", kUnchanged, "json: cannot unmarshal number 1e3 into field Form.u of type uint64", nullptr},
      {'u', "18446744073709551616", "3", kUnchanged,
       "json: cannot unmarshal number 18446744073709551616 into field Form.u of type uint64", nullptr},
      {'s', "null", "old", kAbsent, "", nullptr},
      {'s', nullptr, "old", kUnchanged, "", nullptr},
      {'s', R"("new")", "new", kPresent, "", nullptr},
      {'s', R"("longer than the fifteen bytes kept inline \u00e7")",
       "longer than the fifteen bytes kept inline \xc3\xa7", kPresent, "", nullptr},
      {'s', "5", "old", kUnchanged, "json: cannot unmarshal number into field Form.s of type string", nullptr},
      {'s', "false", "old", kUnchanged, "json: cannot unmarshal bool into field Form.s of type string", nullptr},
      // The tree holds the whole number and names its literal; the cursor
      // refuses it at its first byte and names only its type.
      {'s', "1.5", "old", kUnchanged, "json: cannot unmarshal number 1.5 into field Form.s of type string",
       "json: cannot unmarshal number into field Form.s of type string"},
      {'b', "null", "true", kAbsent, "", nullptr},
      {'b', nullptr, "true", kUnchanged, "", nullptr},
      {'b', "false", "false", kPresent, "", nullptr},
      {'b', "0", "true", kUnchanged, "json: cannot unmarshal number into field Form.b of type bool", nullptr},
      {'b', R"("false")", "true", kUnchanged, "json: cannot unmarshal string into field Form.b of type bool", nullptr},
      {'b', "[]", "true", kUnchanged, "json: cannot unmarshal array into field Form.b of type bool", nullptr},
      {'b', "1e3", "true", kUnchanged, "json: cannot unmarshal number 1e3 into field Form.b of type bool",
       "json: cannot unmarshal number into field Form.b of type bool"},
  };
  const std::string keys = "iusb";
  for (const auto& c : cases) {
    // The member under test follows another field's, so both paths also show
    // that a type error leaves the fields read before it as they were read.
    const char other = c.key == 'i' ? 'u' : 'i';
    std::string text = std::string(R"({")") + other + R"(":1)";
    if (c.value) text += std::string(R"(,")") + c.key + R"(":)" + c.value;
    text += "}";
    const size_t k = keys.find(c.key);
    for (const bool before : {false, true}) {
      Record tree;
      Record cursor;
      tree.present[k] = cursor.present[k] = before;
      JsonValue v;
      ASSERT_TRUE(ParseJson(text, &v).ok()) << text;
      FieldReader treeForm("Form");
      addFields(treeForm, &tree);
      const Status treeSt = treeForm.Read(v);
      FieldReader cursorForm("Form");
      addFields(cursorForm, &cursor);
      const Status cursorSt = DecodeJson(text, false, [&](JsonCursor& cur) { return cursorForm.Read(cur); });

      const std::string want = c.cursorError ? c.cursorError : c.error;
      EXPECT_EQ(treeSt.message(), c.error) << text;
      EXPECT_EQ(cursorSt.message(), want) << text;
      EXPECT_EQ(tree.Field(c.key), c.field) << text;
      EXPECT_EQ(tree.All(), cursor.All()) << text;
      const bool presentAfter = c.presence == kPresent || (c.presence == kUnchanged && before);
      EXPECT_EQ(tree.present[k], presentAfter) << text << " presence before " << before;
      EXPECT_EQ(cursor.present[k], presentAfter) << text << " presence before " << before;
    }
  }
}

TEST(JsonReaderTest, ChainOfTheWrongShapeIsRefusedAtItsFirstWrongValue) {
  // A chain of zeros is refused at the first zero: the text is only checked
  // after that, so nothing is built for the rest of it.
  std::string zeros = R"({"chain":[0)";
  for (int i = 0; i < 100000; ++i) zeros += ",0";
  zeros += "]}";
  ChainList chain;
  Status st = DecodeChainJSON(zeros, &chain);
  EXPECT_EQ(st.message(), "json: cannot unmarshal number into value of type Block");
  EXPECT_TRUE(chain.empty());
}

TEST(JsonReaderTest, DeeplyNestedUnknownValuesAreSkippedToTheDepthLimit) {
  auto nested = [](int depth) {
    return R"({"unknown":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"value":4})";
  };
  Transaction t;
  EXPECT_TRUE(t.UnmarshalJSON(nested(9999)).ok());
  EXPECT_EQ(t.value, 4);
  EXPECT_EQ(t.UnmarshalJSON(nested(200000)).message(), "json: exceeded max depth");
}

TEST(JsonReaderTest, DecodingStopsAtTheBudgetForTheTextSize) {
  // Empty objects are valid transactions of about 300 bytes each, written in
  // three bytes: a block of a million of them outgrows three times its text.
  const std::string block = R"({"previous_hash":")" + std::string(64, '0') + R"(","transactions":[{})";
  std::string text = R"({"chain":[)" + block;
  for (int i = 0; i < 1000000; ++i) text += ",{}";
  text += "]}]}";
  ChainList chain;
  EXPECT_EQ(DecodeChainJSON(text, &chain).message(), "json: text too large to decode within its memory budget");

  // The budget itself: 3 bytes per text byte and 1 MiB.
  JsonCursor c("[]", 100);
  EXPECT_TRUE(c.Charge(60));
  EXPECT_FALSE(c.Charge(41));
  EXPECT_TRUE(c.Failed());
  EXPECT_FALSE(c.Skip().ok());  // nothing reads after the budget is spent
  EXPECT_EQ(DecodeBudgetFor(1000), 3000u + 1024 * 1024);
}

TEST(JsonReaderTest, TreeOfAStrangersTextStaysWithinItsBudget) {
  // A 1 MiB body of zeros is half a million values: as a tree that is tens of
  // megabytes, far past three times its text.
  std::string zeros = "[0";
  while (zeros.size() < (1u << 20)) zeros += ",0";
  zeros += "]";
  JsonValue v;
  EXPECT_EQ(ParseJson(zeros, &v, true, DecodeBudgetFor(zeros.size())).message(),
            "json: text too large to decode within its memory budget");
  // A file the node wrote itself is read without a budget.
  EXPECT_TRUE(ParseJson(zeros, &v).ok());
  // An ordinary wallet request fits easily.
  const std::string body = R"({"mnemonic":"abandon abandon art","passphrase":"p","account":1})";
  EXPECT_TRUE(ParseJson(body, &v, true, DecodeBudgetFor(body.size())).ok());
}

// Whatever the reader accepts, the writer writes back as text that reads to
// the same record (bounded randomized round trip over transactions).
TEST(JsonRoundTripTest, RandomTransactionsSurviveWriteAndRead) {
  std::mt19937_64 rng(12345);
  auto random_text = [&]() {
    std::string s;
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() % 256));
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    Transaction t;
    t.senderBlockchainAddress = random_text();
    t.recipientBlockchainAddress = random_text();
    t.value = static_cast<int64_t>(rng());
    t.fee = static_cast<int64_t>(rng());
    t.timestamp = static_cast<int64_t>(rng());
    t.MutableSignature() = random_text();
    t.MutablePayload() = random_text();
    const std::string once = t.MarshalJSON();
    Transaction back;
    ASSERT_TRUE(back.UnmarshalJSON(once).ok()) << once;
    // Invalid bytes were written as \ufffd and read back as U+FFFD, which is
    // written raw; from the second writing on the text is stable.
    const std::string twice = back.MarshalJSON();
    Transaction again;
    ASSERT_TRUE(again.UnmarshalJSON(twice).ok()) << twice;
    EXPECT_EQ(again.MarshalJSON(), twice);
    if (once.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(twice, once);
    }
    EXPECT_EQ(back.value, t.value);
    EXPECT_EQ(back.timestamp, t.timestamp);
  }
}

// Random byte strings fed to the reader never crash it, and anything it
// accepts as a block is written back to a text it accepts again identically.
TEST(JsonRoundTripTest, RandomInputsNeverBreakTheReader) {
  std::mt19937_64 rng(99);
  const std::string alphabet = "{}[]\":,0123456789-.eE truefalsn\\u\"abc\x80\xff";
  const std::string seed =
      R"({"timestamp":1,"nonce":2,"previous_hash":"0e90fa7f38ff6b80e2357f84cb843a6c170efe655b1e54f469cc0ec958dfbdbb","transactions":[{"value":1,"payload":"<&>"}],"difficulty":3,"mining_time":4})";
  for (int i = 0; i < 5000; ++i) {
    std::string s = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
    Block b;
    if (!b.UnmarshalJSON(s).ok()) continue;
    const std::string out = b.MarshalJSON();
    Block again;
    ASSERT_TRUE(again.UnmarshalJSON(out).ok()) << out;
    EXPECT_EQ(again.MarshalJSON(), out);
  }
}

}  // namespace
}  // namespace varnak
