// Land plots and items: the H3 cell test, item kinds and ids, the payload
// parsers, the pool scans, the query records and the game state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/block.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/game.h"
#include "ledger/h3.h"
#include "ledger/transaction.h"

namespace varnak {
namespace {

// Read from the top, the bits hold mode 1, resolution 9, base cell 20 and digits
// 0,6,0,4,0,5,0,0,3. The six digits behind those nine are 7, which marks them unused. The invalid
// cases below each start from this value and break a rule of that layout or of the text form.
constexpr uint64_t kCell = 0x08928308280fffffULL;  // a resolution-9 cell
const std::string kCellText = "8928308280fffff";
// The same 64-bit cell in other letters. The parsers keep the spelling they are given, so the game
// state treats this text as a different plot from kCellText.
const std::string kCellUpper = "8928308280FFFFF";

// The width is a minimum that pads with zeros. Fifteen digits fit a cell whose top four bits are
// zero, and cases that change bit 63 or the mode ask for 16 so the text keeps a full-length form.
std::string Hex(uint64_t v, int width = 15) { return fmt::format("{:0{}x}", v, width); }
// Clears the field first and then sets it, so the old contents cannot leak into the result. The
// value is not masked: it has to fit the mask, or it would spill into the neighbouring field.
uint64_t WithBits(uint64_t v, int shift, uint64_t mask, uint64_t value) {
  return (v & ~(mask << shift)) | (value << shift);
}
// Digits are three bits wide and count from 1 at the coarse end: digit 1 sits at bit 42, digit 9
// at bit 18 and digit 15 at bit 0.
uint64_t WithDigit(uint64_t v, int k, uint64_t digit) { return WithBits(v, 45 - 3 * k, 0x7, digit); }

// --- H3 cells ------------------------------------------------------------------

TEST(H3CellTest, BitLayoutOfAResolutionNineCell) {
  // The same cell at resolution 8: digit 9 must then be unused (7).
  const uint64_t res8 = WithDigit(WithBits(kCell, 52, 0xF, 8), 9, 7);
  // Lowering the resolution alone would leave digit 9 at 3, which is not the unused mark, so res8
  // changes both fields and reads 8828308281fffff. The hex-prefix case is 16 characters and the
  // sign and blank cases are 15. Their length is therefore acceptable, and it is the character
  // check that must refuse them.
  const struct {
    const char* name;
    std::string text;
    int resolution;
    bool valid;
  } cases[] = {
      {"resolution-9 cell", kCellText, 9, true},
      {"upper case", kCellUpper, 9, true},
      {"sixteen digits with a leading zero", "0" + kCellText, 9, true},
      {"one character less", kCellText.substr(1), 9, false},
      {"seventeen characters", "00" + kCellText, 9, false},
      {"empty", "", 9, false},
      {"resolution 8 asked for 9", Hex(res8), 9, false},
      {"resolution 8 asked for 8", Hex(res8), 8, true},
      {"resolution 9 asked for 8", kCellText, 8, false},
      {"seventh digit 7", Hex(WithDigit(kCell, 7, 7)), 9, false},
      {"first digit 6", Hex(WithDigit(kCell, 1, 6)), 9, true},
      {"digit after the resolution not 7", Hex(WithDigit(kCell, 10, 6)), 9, false},
      {"last digit not 7", Hex(WithDigit(kCell, 15, 0)), 9, false},
      {"bit 63 set", Hex(kCell | (1ULL << 63), 16), 9, false},
      {"mode 2", Hex(WithBits(kCell, 59, 0xF, 2), 16), 9, false},
      {"mode 0", Hex(WithBits(kCell, 59, 0xF, 0), 16), 9, false},
      {"reserved bits set", Hex(WithBits(kCell, 56, 0x7, 1)), 9, false},
      {"base cell 121", Hex(WithBits(kCell, 45, 0x7F, 121)), 9, true},
      {"base cell 122", Hex(WithBits(kCell, 45, 0x7F, 122)), 9, false},
      {"non-hex character", "8928308280fffgf", 9, false},
      {"hex prefix", "0x928308280fffff", 9, false},
      {"sign", "+928308280fffff", 9, false},
      {"blank", " 928308280fffff", 9, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidH3Cell(c.text, c.resolution), c.valid) << c.name << ": " << c.text;
  }
}

// --- Kinds and ids -----------------------------------------------------------------

TEST(ItemTextTest, ItemKinds) {
  // The cases fix the length at 1 to 32 and the accepted alphabet around lower-case letters,
  // digits and underscore. The last one is a two-byte UTF-8 letter, so bytes above 0x7F must be
  // refused too.
  const struct {
    std::string kind;
    bool valid;
  } cases[] = {
      {"sword", true},
      {"sword_2", true},
      {"a", true},
      {std::string(32, 'x'), true},
      {"", false},
      {std::string(33, 'x'), false},
      {"Sword", false},
      {"my-sword", false},
      {"my sword", false},
      {"k\xc3\xbc", false},  // a non-ASCII letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidItemKind(c.kind), c.valid) << c.kind;
  }
}

TEST(ItemTextTest, ItemIdsAreLowerCaseHex64) {
  const std::string id(64, 'a');
  // An id must have exactly one spelling, because items are looked up by its text. Upper-case hex
  // is therefore refused here, whereas the H3 cell test accepts it.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {id, true},
      {std::string(64, '0'), true},
      {std::string(64, 'A'), false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHex64(c.text), c.valid) << c.text;
  }
}

// --- Payloads ------------------------------------------------------------------

// Pads a payload object with an ignored key so that it is exactly n bytes.
std::string PaddedTo(const std::string& object, size_t n) {
  // Drops the closing brace and appends one more member, so the object must end in a brace and
  // already have a member; otherwise the comma would make it invalid JSON.
  std::string head = object.substr(0, object.size() - 1) + ",\"pad\":\"";
  std::string tail = "\"}";
  // The 24-byte land payload gives a head of 31 bytes and a tail of 2, so n = 256 needs 223 filler
  // characters. An n below head plus tail would wrap the unsigned subtraction around to a huge
  // count.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(PayloadTest, LandPayload) {
  const std::string good = R"({"h3":"8928308280fffff"})";
  // Key names match in either letter case, the last of duplicate keys decides, and the value comes
  // back as written. The size limit is tested on both sides, 256 and 257 bytes, with payloads that
  // are otherwise well formed, so length is the one thing that can refuse the longer one.
  const struct {
    const char* name;
    std::string payload;
    std::optional<std::string> cell;
  } cases[] = {
      {"lower-case key", good, kCellText},
      {"key written H3", R"({"H3":"8928308280fffff"})", kCellText},
      {"upper-case cell kept as written", R"({"h3":"8928308280FFFFF"})", kCellUpper},
      {"white space around", " {\"h3\" : \"8928308280fffff\"}\n", kCellText},
      {"unknown keys ignored", R"({"x":[1,{"y":null}],"h3":"8928308280fffff","z":true})", kCellText},
      {"later duplicate wins", R"({"h3":"bad","h3":"8928308280fffff"})", kCellText},
      {"later bad duplicate loses", R"({"h3":"8928308280fffff","h3":"bad"})", std::nullopt},
      {"exactly 256 bytes", PaddedTo(good, 256), kCellText},
      {"257 bytes", PaddedTo(good, 257), std::nullopt},
      {"cell as a number", R"({"h3":617700169958293503})", std::nullopt},
      {"an array", R"(["8928308280fffff"])", std::nullopt},
      {"a string", R"("8928308280fffff")", std::nullopt},
      {"empty", "", std::nullopt},
      {"null literal reads as an empty object", "null", std::nullopt},
      {"null cell", R"({"h3":null})", std::nullopt},
      {"no cell", "{}", std::nullopt},
      {"invalid cell", R"({"h3":"8928308280ffff"})", std::nullopt},
      {"trailing bytes", good + "x", std::nullopt},
      {"two values", good + good, std::nullopt},
      {"truncated", R"({"h3":"8928308280fffff")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLandPayload(c.payload), c.cell) << c.name;
  }
  // Checks the helper itself: if the padding were short, the 257-byte case would no longer test
  // the limit.
  EXPECT_EQ(PaddedTo(good, 257).size(), 257u);
}

TEST(PayloadTest, ItemMintPayload) {
  // The parser applies the item-kind rule as well as the JSON shape, so a caller that gets a value
  // need not check the kind again.
  const struct {
    const char* name;
    std::string payload;
    std::optional<std::string> kind;
  } cases[] = {
      {"kind", R"({"kind":"sword_2"})", "sword_2"},
      {"key in capitals", R"({"KIND":"a1"})", "a1"},
      {"upper-case kind", R"({"kind":"Sword"})", std::nullopt},
      {"empty kind", R"({"kind":""})", std::nullopt},
      {"33-character kind", "{\"kind\":\"" + std::string(33, 'k') + "\"}", std::nullopt},
      {"kind as a number", R"({"kind":7})", std::nullopt},
      {"null literal", "null", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseItemMintPayload(c.payload), c.kind) << c.name;
  }
}

TEST(PayloadTest, ItemTransferPayload) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values. The digits stay as they are, so the upper-case text differs from the id in its letters
  // alone.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* name;
    std::string payload;
    std::optional<std::string> item;
  } cases[] = {
      {"item id", "{\"item\":\"" + id + "\"}", id},
      {"key written Item", "{\"Item\":\"" + id + "\"}", id},
      {"upper-case id", "{\"item\":\"" + upper + "\"}", std::nullopt},
      {"63 digits", "{\"item\":\"" + id.substr(1) + "\"}", std::nullopt},
      {"id in a list", "{\"item\":[\"" + id + "\"]}", std::nullopt},
      {"null literal", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseItemTransferPayload(c.payload), c.item) << c.name;
  }
}

// --- Records ---------------------------------------------------------------------

TEST(RecordTest, JsonFormsInDeclaredOrder) {
  // Compares whole strings, so the order of the keys is part of the contract and not just their
  // values.
  EXPECT_EQ((LandRecord{kCellText, "1abc", true}).MarshalJSON(),
            R"({"h3":"8928308280fffff","owner":"1abc","capital":true})");
  // The characters <, & and > are written as six-character escapes. The expected text is a raw
  // string, so its backslashes are literal and it is the escape itself that gets compared.
  EXPECT_EQ((LandRecord{"c", "o<&>", false}).MarshalJSON(), R"({"h3":"c","owner":"o\u003c\u0026\u003e","capital":false})");
  EXPECT_EQ((ItemRecord{"id1", "sword", "owner1", "minter1"}).MarshalJSON(),
            R"({"id":"id1","kind":"sword","owner":"owner1","minter":"minter1"})");
  // Empty fields are written as empty strings and not left out, so a reader can count on the four
  // keys being there.
  EXPECT_EQ((ItemRecord{}).MarshalJSON(), R"({"id":"","kind":"","owner":"","minter":""})");
}

// --- Game state ---------------------------------------------------------------------

TransactionPtr Typed(const std::string& sender, const std::string& recipient, int64_t value, std::string_view type,
                     const std::string& payload, const std::string& signature = std::string(128, 'a')) {
  // The two 128-character strings are filler and no key signs anything, so these transactions suit
  // code that works on the fields without verifying signatures. Two calls with equal arguments
  // describe the same transaction; a test that needs two different ones must vary something, such
  // as the signature.
  return Transaction::NewTypedSignedTransaction(sender, recipient, value, 0, 1'000, std::string(128, 'b'), signature,
                                                std::string(type), payload);
}

std::string Land(const std::string& cell) { return "{\"h3\":\"" + cell + "\"}"; }
std::string Kind(const std::string& kind) { return "{\"kind\":\"" + kind + "\"}"; }
std::string Item(const std::string& id) { return "{\"item\":\"" + id + "\"}"; }

BlockPtr BlockOf(std::vector<TransactionPtr> txs) {
  auto b = std::make_shared<Block>();
  b->transactions = std::move(txs);
  // The flag is separate from the vector, so a block with an empty list can be told apart from one
  // that has no list. Play clears it again for its genesis block.
  b->hasTransactions = true;
  return b;
}

// Lowers the game fork to height 1 so that every block after the genesis
// block carries game transactions, and restores the main-network heights.
class GameStateTest : public ::testing::Test {
 protected:
  // The heights are shared by the whole test program, not held by the fixture, which is why
  // TearDown has to put them back. Without that, later tests would run with the game fork at
  // height 1.
  void SetUp() override { ResetForkHeightsForTest(/*game=*/1, /*economy=*/ECONOMY_FORK_HEIGHT); }
  void TearDown() override { ResetForkHeightsForTest(); }

  // Applies the blocks at heights 1, 2, ... after an empty genesis block, and
  // checks that a rebuild from the chain gives the same state.
  GameState Play(const std::vector<std::vector<TransactionPtr>>& blocks) {
    // The chain is kept beside the state because the rebuild needs the same blocks again; a
    // block's index in the list is its height.
    ChainList chain{BlockOf({})};
    chain[0]->hasTransactions = false;
    GameState st;
    st.ApplyBlock(*chain[0], 0);
    for (const auto& txs : blocks) {
      chain.push_back(BlockOf(txs));
      // The block is appended before it is applied, so size() - 1 is its height: the first entry
      // of blocks makes the chain two long and is applied at height 1.
      st.ApplyBlock(*chain.back(), static_cast<int64_t>(chain.size() - 1));
    }
    // A node may reach a state block by block or by replaying its chain, and both ways must agree.
    // The comparison goes field by field, so a new field takes part once it gets a line of its
    // own. EXPECT is used because Play returns a value and the ASSERT macros need a void function.
    GameState rebuilt;
    rebuilt.Rebuild(chain);
    EXPECT_EQ(rebuilt.landOwner, st.landOwner);
    EXPECT_EQ(rebuilt.capitalOf, st.capitalOf);
    EXPECT_EQ(rebuilt.itemOwner, st.itemOwner);
    EXPECT_EQ(rebuilt.gamePoolAccrued, st.gamePoolAccrued);
    EXPECT_EQ(rebuilt.playMinted, st.playMinted);
    return st;
  }

  const std::string burn{BURN_ADDRESS};
};

// Ownership is keyed by the text of the cell, so the second claim succeeds although both texts
// name the same H3 cell. The capital is set by the first claim and a later claim does not move it.
TEST_F(GameStateTest, FirstClaimIsTheCapitalAndUpperCaseIsAnotherPlot) {
  GameState st = Play({
      {Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(kCellText))},
      {Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(kCellUpper))},
  });
  EXPECT_EQ(st.LandOwnerOf(kCellText), "alice");
  EXPECT_EQ(st.LandOwnerOf(kCellUpper), "alice");
  EXPECT_EQ(st.CapitalOf("alice"), kCellText);
  EXPECT_EQ(st.LandCount(), 2);
  // One plot's record agrees with the listing: owner and capital flag.
  EXPECT_EQ(st.Land(kCellText), (LandRecord{kCellText, "alice", true}));
  EXPECT_EQ(st.Land(kCellUpper), (LandRecord{kCellUpper, "alice", false}));
  // A valid cell that nobody claimed gives no record, rather than one with an empty owner.
  EXPECT_EQ(st.Land("8928308280bffff"), std::nullopt);
  // The listing is in byte order of the cell text and not in claim order: the texts agree in ten
  // characters, then 'F' (0x46) sorts before 'f' (0x66), so the later claim comes first.
  EXPECT_EQ(st.Lands("alice"),
            (std::vector<LandRecord>{{kCellUpper, "alice", false}, {kCellText, "alice", true}}));
}

TEST_F(GameStateTest, TransfersMoveOwnershipButNeverACapital) {
  const std::string second = "8928308280bffff";
  const std::string third = "89283082803ffff";
  // A payload that does not parse is skipped without an error, so a mistyped cell here would make
  // the checks below fail for the wrong reason. Asserting first shows that both texts are usable.
  ASSERT_TRUE(parseLandPayload(Land(second)));
  ASSERT_TRUE(parseLandPayload(Land(third)));
  GameState st = Play({
      {Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(kCellText)),
       Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(second))},
      {Typed("alice", "bob", 0, TX_TYPE_TRANSFER_HEX, Land(second))},
  });
  EXPECT_EQ(st.LandOwnerOf(second), "bob");
  // No capital is reported as an empty string. Holding land is not enough to have one; it takes a
  // claim of one's own.
  EXPECT_EQ(st.CapitalOf("bob"), "");  // received by transfer only
  EXPECT_EQ(st.Lands("bob"), (std::vector<LandRecord>{{second, "bob", false}}));
  EXPECT_EQ(st.Land(second), (LandRecord{second, "bob", false}));

  // bob's first own claim becomes his capital; his transferred plot does not.
  GameState later = Play({
      {Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(kCellText)),
       Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(second))},
      {Typed("alice", "bob", 0, TX_TYPE_TRANSFER_HEX, Land(second))},
      {Typed("bob", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(third))},
  });
  // At this point bob already holds the transferred plot, so a rule that took an owner's first
  // plot as the capital would name second instead.
  EXPECT_EQ(later.CapitalOf("bob"), third);
  EXPECT_EQ(later.CapitalOf("alice"), kCellText);
  // An empty owner means no filter, which lists alice's capital and bob's two plots. An owner
  // without land gives an empty list.
  EXPECT_EQ(later.Lands("").size(), 3u);
  EXPECT_EQ(later.Lands("carol"), std::vector<LandRecord>{});
}

TEST_F(GameStateTest, TransactionsThatDoNotParseChangeNothing) {
  // In order: a cell one digit short, a payload without a cell, a kind with a capital letter, an
  // item id in upper case, a type in the wrong letter case with a good payload, and a plain
  // payment. A block carrying them is still applied; each is passed over on its own.
  GameState st = Play({{
      Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land("8928308280ffff")),
      Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, "null"),
      Typed("alice", burn, MINT_FEE, TX_TYPE_MINT_ITEM, Kind("Sword")),
      Typed("alice", "bob", 0, TX_TYPE_TRANSFER_ITEM, Item(std::string(64, 'A'))),
      Typed("alice", burn, CLAIM_FEE, "Claim_hex", Land(kCellText)),
      Typed("alice", "bob", 5, "", ""),
  }});
  EXPECT_TRUE(st.landOwner.empty());
  EXPECT_TRUE(st.capitalOf.empty());
  EXPECT_TRUE(st.itemOwner.empty());
  EXPECT_TRUE(st.itemKind.empty());
  EXPECT_EQ(st.playMinted, 0);
}

TEST_F(GameStateTest, MintsDifferingOnlyInSignatureAreTwoItems) {
  // Sender, value, type and payload are the same in both mints, so the signature is what makes the
  // hashes differ.
  TransactionPtr first = Typed("alice", burn, MINT_FEE, TX_TYPE_MINT_ITEM, Kind("sword"), std::string(128, '1'));
  TransactionPtr second = Typed("alice", burn, MINT_FEE, TX_TYPE_MINT_ITEM, Kind("sword"), std::string(128, '2'));
  const std::string id1 = first->HashStr();
  const std::string id2 = second->HashStr();
  // The transaction hash becomes the item id. With equal hashes the two mints would share one id,
  // and the counts below would mean nothing.
  ASSERT_NE(id1, id2);
  GameState st = Play({
      {first, second},
      {Typed("alice", "bob", 0, TX_TYPE_TRANSFER_ITEM, Item(id2))},
  });
  EXPECT_EQ(st.Items("", "").size(), 2u);
  // The arguments are owner and id, and an empty one does not filter. After the transfer the owner
  // in the record is bob while the minter stays alice.
  EXPECT_EQ(st.Items("alice", ""), (std::vector<ItemRecord>{{id1, "sword", "alice", "alice"}}));
  EXPECT_EQ(st.Items("bob", ""), (std::vector<ItemRecord>{{id2, "sword", "bob", "alice"}}));
  EXPECT_EQ(st.Items("", id2), (std::vector<ItemRecord>{{id2, "sword", "bob", "alice"}}));
  // With both arguments given, an item must match both. The same id asked for with alice, its
  // former owner, finds nothing.
  EXPECT_EQ(st.Items("bob", id2).size(), 1u);
  // An id with the wrong owner, or an unknown id, gives an empty list.
  EXPECT_EQ(st.Items("alice", id2), std::vector<ItemRecord>{});
  EXPECT_EQ(st.Items("", std::string(64, 'f')), std::vector<ItemRecord>{});
}

TEST_F(GameStateTest, GamePoolAccruesFromTheForkAndPlayRewardsAreCounted) {
  // Overrides the height that SetUp chose, so that the chain has blocks on both sides of the fork:
  // heights 1 and 2 are below it, 3 and 4 are not. TearDown restores the heights as usual.
  ResetForkHeightsForTest(/*game=*/3, /*economy=*/ECONOMY_FORK_HEIGHT);
  GameState st = Play({
      {},
      {},
      {Typed(std::string(GAME_ORACLE_SENDER), "carol", 700, TX_TYPE_PLAY_REWARD, "")},
      {Typed(std::string(GAME_ORACLE_SENDER), "carol", 300, TX_TYPE_PLAY_REWARD, "{\"game\":1}"),
       Typed(std::string(GAME_ORACLE_SENDER), "dave", 5, TX_TYPE_PLAY_REWARD, "")},
  });
  // Heights 3 and 4 are at or above the fork.
  EXPECT_EQ(st.gamePoolAccrued, 2 * gamePoolForHeight(3));
  // Each block from the fork on adds 1,500,000,000 once, however many rewards it carries: height 4
  // has two and still counts once.
  EXPECT_EQ(st.gamePoolAccrued, 3'000'000'000);
  // 700 + 300 + 5, summed over both recipients. The reward with a payload counts like those
  // without one.
  EXPECT_EQ(st.playMinted, 1'005);
}

TEST_F(GameStateTest, RebuildStartsFromAnEmptyState) {
  GameState st;
  // The block is applied at height 5 with nothing before it, which leaves land, a capital, an item
  // and a pool amount behind for Rebuild to remove.
  st.ApplyBlock(*BlockOf({Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(kCellText)),
                          Typed("alice", burn, MINT_FEE, TX_TYPE_MINT_ITEM, Kind("a"))}),
                5);
  // No reward was applied, so this counter is set by hand; otherwise its check for 0 would hold
  // even if Rebuild did not clear it.
  st.playMinted = 9;
  ASSERT_EQ(st.LandCount(), 1);
  st.Rebuild(ChainList{BlockOf({})});
  EXPECT_EQ(st.LandCount(), 0);
  EXPECT_TRUE(st.capitalOf.empty());
  EXPECT_TRUE(st.itemOwner.empty());
  EXPECT_TRUE(st.itemMinter.empty());
  EXPECT_EQ(st.playMinted, 0);
  EXPECT_EQ(st.gamePoolAccrued, 0);  // the genesis block at height 0 is below the fork
}

// --- Pool scans ----------------------------------------------------------------------

TEST(PoolScanTest, PendingOperationsNameExactTexts) {
  const std::string burn(BURN_ADDRESS);
  const std::string id(64, 'c');
  // The pool mixes types on purpose. The mint that carries an item payload must not count as an
  // operation on that item, and the plain payment of 1000 must not enter the reward sum.
  const std::vector<TransactionPtr> pool = {
      Typed("alice", burn, CLAIM_FEE, TX_TYPE_CLAIM_HEX, Land(kCellText)),
      Typed("alice", "bob", 0, TX_TYPE_TRANSFER_HEX, Land("8928308280bffff")),
      Typed("alice", burn, MINT_FEE, TX_TYPE_MINT_ITEM, Kind("sword")),
      Typed("alice", "bob", 0, TX_TYPE_TRANSFER_ITEM, Item(id)),
      Typed("alice", "bob", 0, TX_TYPE_MINT_ITEM, Item(std::string(64, 'd'))),  // a mint names no item
      Typed(std::string(GAME_ORACLE_SENDER), "bob", 40, TX_TYPE_PLAY_REWARD, ""),
      Typed(std::string(GAME_ORACLE_SENDER), "bob", 2, TX_TYPE_PLAY_REWARD, ""),
      Typed("alice", "bob", 1000, "", ""),
  };
  const struct {
    const char* name;
    std::string text;
    bool land;
    bool item;
  } cases[] = {
      {"claimed cell", kCellText, true, false},
      {"transferred cell", "8928308280bffff", true, false},
      {"cell in upper case", kCellUpper, false, false},
      {"transferred item", id, false, true},
      {"item named only by a mint payload", std::string(64, 'd'), false, false},
      {"unknown text", "nothing", false, false},
  };
  // Both scans are asked about each text, so a land operation that also showed up as an item
  // operation, or the reverse, would fail. Matching is by exact text: the upper-case spelling of a
  // claimed cell is not pending.
  for (const auto& c : cases) {
    EXPECT_EQ(pendingLandOp(pool, c.text), c.land) << c.name;
    EXPECT_EQ(pendingItemOp(pool, c.text), c.item) << c.name;
  }
  // 40 + 2: the two play rewards and nothing else in the pool.
  EXPECT_EQ(pendingPlayRewards(pool), 42);
  EXPECT_EQ(pendingPlayRewards({}), 0);
  const std::vector<TransactionPtr> huge = {
      Typed(std::string(GAME_ORACLE_SENDER), "bob", INT64_MAX, TX_TYPE_PLAY_REWARD, ""),
      Typed(std::string(GAME_ORACLE_SENDER), "bob", INT64_MAX, TX_TYPE_PLAY_REWARD, ""),
  };
  // The sum stops at the largest value instead of overflowing, which for signed integers would be
  // undefined behaviour and could come out as a small or negative total.
  EXPECT_EQ(pendingPlayRewards(huge), INT64_MAX);
}

}  // namespace
}  // namespace varnak
