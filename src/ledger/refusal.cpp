/*
 * Turns a refusal reason into the fixed text that is logged for it. The ledger's rules pass around
 * only the enum value, and the caller that reports a refusal asks here for its line, so the
 * wording lives in one place. There is no state and no order of calls: the same reason gives the
 * same text each time.
 */
#include "ledger/refusal.h"

namespace varnak {

// The view points at a string literal, which lives as long as the program, so a caller may keep it
// without copying. The text carries no line break and no detail of the transaction, such as its
// hash or sender; a caller that wants those adds them.
std::string_view RefusalLogLine(TxRefusal reason) {
  // The switch has no default on purpose of coverage: a compiler that warns about unhandled
  // enumerators can then point out a new TxRefusal value that has no line here.
  switch (reason) {
    // An admitted transaction has nothing to report, so an empty line means there is nothing to
    // log.
    case TxRefusal::kNone: return "";
    case TxRefusal::kTypedBeforeGameFork: return "ERROR: Tipli islemler oyun fork'undan once gecersiz";
    case TxRefusal::kPayloadTooLarge: return "ERROR: Payload cok buyuk";
    case TxRefusal::kNoTimestamp: return "ERROR: Islemde zaman damgasi eksik";
    case TxRefusal::kNoKeyOrSignature: return "ERROR: Imza veya acik anahtar eksik";
    case TxRefusal::kPaymentWithPayload: return "ERROR: Duz odemede payload olamaz";
    case TxRefusal::kBadAmount: return "ERROR: Gecersiz islem tutari";
    case TxRefusal::kClaimFee: return "ERROR: Tapu ucreti CLAIM_FEE olmali";
    case TxRefusal::kClaimNotBurned: return "ERROR: Tapu ucreti yakim adresine gitmeli";
    case TxRefusal::kMintFee: return "ERROR: Item uretim ucreti MINT_FEE olmali";
    case TxRefusal::kMintNotBurned: return "ERROR: Item uretim ucreti yakim adresine gitmeli";
    case TxRefusal::kBadMintPayload: return "ERROR: Gecersiz item uretim payload'i";
    case TxRefusal::kLandTransferValue: return "ERROR: Tapu devrinde tutar 0 olmali";
    case TxRefusal::kItemTransferValue: return "ERROR: Item devrinde tutar 0 olmali";
    case TxRefusal::kBadItemTransferPayload: return "ERROR: Gecersiz item devir payload'i";
    case TxRefusal::kRewardAmount: return "ERROR: Oyun odulu tutari pozitif, ucreti 0 olmali";
    case TxRefusal::kUnknownType: return "ERROR: Bilinmeyen islem tipi";
    case TxRefusal::kItemNotSenders: return "ERROR: Devredilen item gondericinin degil";
    case TxRefusal::kItemPending: return "ERROR: Ayni item icin bekleyen islem var";
    case TxRefusal::kKeyNotSender: return "ERROR: Acik anahtar gonderici adresiyle eslesmiyor";
    case TxRefusal::kBadRecipient: return "ERROR: Gecersiz alici adresi (checksum dogrulamasi basarisiz)";
    case TxRefusal::kBadLandPayload: return "ERROR: Gecersiz tapu payload'i";
    case TxRefusal::kLandPending: return "ERROR: Ayni hucre icin bekleyen islem var";
    case TxRefusal::kLandNotSenders: return "ERROR: Devredilen hucre gondericinin degil";
    case TxRefusal::kCapitalTransfer: return "ERROR: Baskent devredilemez";
    case TxRefusal::kLandOwned: return "ERROR: Hucrenin zaten sahibi var";
    case TxRefusal::kReplay: return "ERROR: Islem zaten islendi (replay reddedildi)";
    case TxRefusal::kBadSignature: return "ERROR: Verify Transaction";
    case TxRefusal::kNotEnoughBalance: return "ERROR: Not enough balance in a wallet";
    case TxRefusal::kRewardSender: return "ERROR: Oyun odulu gondericisi GAME_ORACLE_SENDER olmali";
    case TxRefusal::kNoOracleKey: return "ERROR: Oyun oracle anahtari yapilandirilmamis";
    case TxRefusal::kRewardNotOracle: return "ERROR: Oyun odulu oracle anahtariyla imzalanmamis";
    case TxRefusal::kRewardBadRecipient: return "ERROR: Oyun odulu alicisi gecersiz adres";
    case TxRefusal::kRewardBadSignature: return "ERROR: Oyun odulu imzasi gecersiz";
    case TxRefusal::kRewardBudget: return "ERROR: Oyun odul havuzu butcesi asildi";
    case TxRefusal::kNotDurable: return "ERROR: Islem havuz gunlugune yazilamadi";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it gives
  // the same empty text as kNone.
  return "";
}

}  // namespace varnak
