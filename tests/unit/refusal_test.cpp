// Refusal reasons: each has its own log line, and the type texts read into
// their kinds exactly.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ledger/tx_rules.h"
#include "ledger/refusal.h"

namespace varnak {
namespace {

// Pins down three small pieces of the refusal code with fixed tables and direct checks. The first
// test walks a table of reasons and compares enum position, log text and uniqueness, so adding,
// moving or rewording a reason means changing the table too. The second covers how an
// AdmissionResult turns into a bool and hands its reason back. The last feeds type texts to
// ParseTxKind, near misses included. The tests share no state and can run in any order.
TEST(RefusalTest, EveryReasonMapsToItsLogLine) {
  // Row order matters: the loop below derives the expected enum value from a row's index, so a new
  // reason goes at the same place here as in the enum.
  const struct {
    TxRefusal reason;
    const char* line;
  } table[] = {
      {TxRefusal::kTypedBeforeGameFork, "ERROR: Tipli islemler oyun fork'undan once gecersiz"},
      {TxRefusal::kPayloadTooLarge, "ERROR: Payload cok buyuk"},
      {TxRefusal::kNoTimestamp, "ERROR: Islemde zaman damgasi eksik"},
      {TxRefusal::kNoKeyOrSignature, "ERROR: Imza veya acik anahtar eksik"},
      {TxRefusal::kPaymentWithPayload, "ERROR: Duz odemede payload olamaz"},
      {TxRefusal::kBadAmount, "ERROR: Gecersiz islem tutari"},
      {TxRefusal::kClaimFee, "ERROR: Tapu ucreti CLAIM_FEE olmali"},
      {TxRefusal::kClaimNotBurned, "ERROR: Tapu ucreti yakim adresine gitmeli"},
      {TxRefusal::kMintFee, "ERROR: Item uretim ucreti MINT_FEE olmali"},
      {TxRefusal::kMintNotBurned, "ERROR: Item uretim ucreti yakim adresine gitmeli"},
      {TxRefusal::kBadMintPayload, "ERROR: Gecersiz item uretim payload'i"},
      {TxRefusal::kLandTransferValue, "ERROR: Tapu devrinde tutar 0 olmali"},
      {TxRefusal::kItemTransferValue, "ERROR: Item devrinde tutar 0 olmali"},
      {TxRefusal::kBadItemTransferPayload, "ERROR: Gecersiz item devir payload'i"},
      {TxRefusal::kRewardAmount, "ERROR: Oyun odulu tutari pozitif, ucreti 0 olmali"},
      {TxRefusal::kUnknownType, "ERROR: Bilinmeyen islem tipi"},
      {TxRefusal::kItemNotSenders, "ERROR: Devredilen item gondericinin degil"},
      {TxRefusal::kItemPending, "ERROR: Ayni item icin bekleyen islem var"},
      {TxRefusal::kKeyNotSender, "ERROR: Acik anahtar gonderici adresiyle eslesmiyor"},
      {TxRefusal::kBadRecipient, "ERROR: Gecersiz alici adresi (checksum dogrulamasi basarisiz)"},
      {TxRefusal::kBadLandPayload, "ERROR: Gecersiz tapu payload'i"},
      {TxRefusal::kLandPending, "ERROR: Ayni hucre icin bekleyen islem var"},
      {TxRefusal::kLandNotSenders, "ERROR: Devredilen hucre gondericinin degil"},
      {TxRefusal::kCapitalTransfer, "ERROR: Baskent devredilemez"},
      {TxRefusal::kLandOwned, "ERROR: Hucrenin zaten sahibi var"},
      {TxRefusal::kReplay, "ERROR: Islem zaten islendi (replay reddedildi)"},
      {TxRefusal::kBadSignature, "ERROR: Verify Transaction"},
      {TxRefusal::kNotEnoughBalance, "ERROR: Not enough balance in a wallet"},
      {TxRefusal::kRewardSender, "ERROR: Oyun odulu gondericisi GAME_ORACLE_SENDER olmali"},
      {TxRefusal::kNoOracleKey, "ERROR: Oyun oracle anahtari yapilandirilmamis"},
      {TxRefusal::kRewardNotOracle, "ERROR: Oyun odulu oracle anahtariyla imzalanmamis"},
      {TxRefusal::kRewardBadRecipient, "ERROR: Oyun odulu alicisi gecersiz adres"},
      {TxRefusal::kRewardBadSignature, "ERROR: Oyun odulu imzasi gecersiz"},
      {TxRefusal::kRewardBudget, "ERROR: Oyun odul havuzu butcesi asildi"},
      {TxRefusal::kNotDurable, "ERROR: Islem havuz gunlugune yazilamadi"},
  };
  // The table names every reason after kNone, in declared order.
  ASSERT_EQ(std::size(table), static_cast<size_t>(TxRefusal::kNotDurable));
  // A string_view compares by content, so equal texts collapse into one entry even when they come
  // from separate literals. The views own nothing, so the text behind them has to outlive the
  // loop.
  std::set<std::string_view> lines;
  for (size_t i = 0; i < std::size(table); ++i) {
    // The + 1 steps over kNone: row 0 must be value 1, and kReplay, at index 25, must be value 26.
    EXPECT_EQ(table[i].reason, static_cast<TxRefusal>(i + 1)) << table[i].line;
    EXPECT_EQ(RefusalLogLine(table[i].reason), table[i].line);
    lines.insert(RefusalLogLine(table[i].reason));
  }
  // With 35 rows, one repeated text would leave 34 entries in the set.
  EXPECT_EQ(lines.size(), std::size(table)) << "two reasons share a line";
  // kNone is not a refusal and has no row, so its text is checked apart from the loop.
  EXPECT_EQ(RefusalLogLine(TxRefusal::kNone), "");
}

TEST(RefusalTest, AdmissionResultIsTrueOnlyWithoutAReason) {
  EXPECT_TRUE(AdmissionResult());
  EXPECT_TRUE(AdmissionResult(TxRefusal::kNone).ok());
  // kReplay has a nonzero enum value, so a conversion that merely passed the number on as a bool
  // would give true here.
  EXPECT_FALSE(AdmissionResult(TxRefusal::kReplay));
  EXPECT_EQ(AdmissionResult(TxRefusal::kReplay).reason(), TxRefusal::kReplay);
}

TEST(TxKindTest, TypeTextsReadExactly) {
  const struct {
    const char* text;
    TxKind kind;
  } table[] = {
      {"", TxKind::kPayment},
      {"claim_hex", TxKind::kClaimHex},
      {"transfer_hex", TxKind::kTransferHex},
      {"mint_item", TxKind::kMintItem},
      {"transfer_item", TxKind::kTransferItem},
      {"play_reward", TxKind::kPlayReward},
      {"Claim_hex", TxKind::kUnknown},
      {"claim_hex ", TxKind::kUnknown},
      {" ", TxKind::kUnknown},
      {"gift", TxKind::kUnknown},
  };
  // The quotes in the failure message make leading or trailing spaces visible.
  for (const auto& row : table) EXPECT_EQ(ParseTxKind(row.text), row.kind) << '"' << row.text << '"';
  // The explicit length of 10 takes in the nine letters and the NUL. Built from a plain char
  // pointer, the view would stop at the NUL and read as the valid claim_hex.
  EXPECT_EQ(ParseTxKind(std::string_view("claim_hex\0", 10)), TxKind::kUnknown);
}

}  // namespace
}  // namespace varnak
