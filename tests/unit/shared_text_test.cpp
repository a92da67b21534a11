// Texts shared between records: the bytes read back whole whatever the text,
// recurring short texts are held once, and copies live and die on any thread.
#include "core/shared_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "ledger/block.h"
#include "ledger/chain_file.h"
#include "ledger/transaction.h"

namespace varnak {
namespace {

TEST(SharedTextTest, HoldsItsBytesWhateverTheText) {
  const std::string cases[] = {"", "a", "THE BLOCKCHAIN", "14PHFgP9aCpQRCYnCraPuVhEr2iheV1Ej2",
                               std::string("nul\0inside", 10), std::string(kShareableBytes, 'x'),
                               std::string(kShareableBytes + 1, 'y'), std::string(100000, 'z')};
  for (const std::string& text : cases) {
    const SharedText made(text);
    const SharedText shared = ShareText(text);
    SharedText assigned;
    assigned = text;
    for (const SharedText* t : std::initializer_list<const SharedText*>{&made, &shared, &assigned}) {
      EXPECT_EQ(t->view(), text);
      EXPECT_EQ(t->size(), text.size());
      EXPECT_EQ(t->empty(), text.empty());
      EXPECT_EQ(t->str(), text);
      EXPECT_TRUE(*t == text);
      EXPECT_TRUE(*t == made);
    }
    SharedText copy = made;
    SharedText moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    EXPECT_EQ(moved.SharesWith(made), !text.empty());
    EXPECT_FALSE(made == text + "!");
  }
}

TEST(SharedTextTest, RecurringShortTextsAreHeldOnce) {
  const std::string address = "14PHFgP9aCpQRCYnCraPuVhEr2iheV1Ej2";
  const SharedText first = ShareText(address);
  EXPECT_TRUE(ShareText(address).SharesWith(first));
  // Assigning an equal text keeps, or takes, the shared bytes.
  SharedText field;
  field = address;
  EXPECT_TRUE(field.SharesWith(first));

  const std::string longText(kShareableBytes + 1, 'q');
  EXPECT_FALSE(ShareText(longText).SharesWith(ShareText(longText)));

  // Many distinct texts through the small table: each still reads back as
  // itself, and the first is still whole after its slot was taken.
  std::vector<SharedText> many;
  for (int i = 0; i < 5000; ++i) many.push_back(ShareText("address-" + std::to_string(i)));
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(many[i].view(), "address-" + std::to_string(i));
  EXPECT_EQ(first.view(), address);
}

TEST(SharedTextTest, CopiesLiveAndDieOnAnyThread) {
  const SharedText text = ShareText("shared by every thread");
  std::vector<std::thread> threads;
  std::vector<std::vector<SharedText>> kept(4);
  for (size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        SharedText copy = text;
        if (i % 7 == 0) kept[t].push_back(std::move(copy));
      }
      // Texts made on this thread outlive it.
      kept[t].push_back(ShareText("made on thread " + std::to_string(t)));
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < kept.size(); ++t) {
    for (size_t i = 0; i + 1 < kept[t].size(); ++i) ASSERT_TRUE(kept[t][i].SharesWith(text));
    EXPECT_EQ(kept[t].back().view(), "made on thread " + std::to_string(t));
  }
  kept.clear();
  EXPECT_EQ(text.view(), "shared by every thread");
}

// A chain read from its file names its miner once in memory, and its records
// still write and hash as the bytes they were read from.
TEST(SharedTextTest, AChainReadFromItsFileSharesItsAddresses) {
  const std::string miner = "14PHFgP9aCpQRCYnCraPuVhEr2iheV1Ej2";
  std::string text = "{\"version\":2,\"chain\":[";
  std::vector<std::string> blocks;
  for (int i = 0; i < 3; ++i) {
    std::string b = "{\"timestamp\":" + std::to_string(1000 + i) +
                    ",\"nonce\":0,\"previous_hash\":\"" + std::string(64, '0') +
                    "\",\"transactions\":[{\"sender_blockchain_address\":\"THE BLOCKCHAIN\","
                    "\"recipient_blockchain_address\":\"" +
                    miner + "\",\"value\":5000000000,\"fee\":0,\"timestamp\":" + std::to_string(999 + i) +
                    "}],\"difficulty\":1,\"mining_time\":0}";
    blocks.push_back(b);
    text += (i ? "," : "") + b;
  }
  text += "]}";
  ChainFileContents file;
  ASSERT_TRUE(DecodeChainFile(text, &file).ok());
  ASSERT_EQ(file.chain.size(), 3u);
  const Transaction& first = *file.chain[0]->Transactions()[0];
  for (size_t i = 0; i < file.chain.size(); ++i) {
    const Transaction& t = *file.chain[i]->Transactions()[0];
    EXPECT_EQ(t.Recipient(), miner);
    EXPECT_EQ(t.Sender(), "THE BLOCKCHAIN");
    EXPECT_TRUE(t.recipientBlockchainAddress.SharesWith(first.recipientBlockchainAddress)) << i;
    EXPECT_TRUE(t.senderBlockchainAddress.SharesWith(first.senderBlockchainAddress)) << i;
    EXPECT_EQ(file.chain[i]->MarshalJSON(), blocks[i]);
  }
  // A record read by the general rules (another key order) shares too.
  Transaction general;
  ASSERT_TRUE(general
                  .UnmarshalJSON("{\"recipient_blockchain_address\":\"" + miner +
                                 "\",\"sender_blockchain_address\":\"THE BLOCKCHAIN\",\"value\":1}")
                  .ok());
  EXPECT_EQ(general.Recipient(), miner);
  EXPECT_TRUE(general.recipientBlockchainAddress.SharesWith(first.recipientBlockchainAddress));
}

}  // namespace
}  // namespace varnak
