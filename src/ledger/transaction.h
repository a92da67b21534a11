// The transaction record, its JSON form, its hash and its signing payload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/shared_text.h"
#include "core/json_writer.h"
#include "core/status.h"
#include "crypto/hash.h"

namespace varnak {

// The network identifier that every signing payload carries.
inline constexpr std::string_view NETWORK_ID = "vazivevizid-1";

// The bytes a sender signs: the canonical JSON of network, sender, recipient,
// value, fee, timestamp, and type and payload when not empty. Wallet and ledger
// both build it here, so the two cannot drift.
std::string TransactionSigningPayload(std::string_view sender, std::string_view recipient, int64_t value, int64_t fee,
                                      int64_t timestamp, std::string_view type, std::string_view payload);

class Transaction {
 public:
  Transaction() = default;

  // fee 0, timestamp now, no key, signature, type or payload.
  static std::shared_ptr<Transaction> NewTransaction(std::string sender, std::string recipient, int64_t value);
  static std::shared_ptr<Transaction> NewTypedSignedTransaction(std::string sender, std::string recipient,
                                                                int64_t value, int64_t fee, int64_t timestamp,
                                                                std::string senderPublicKey, std::string signature,
                                                                std::string txType, std::string payload);

  std::string_view Sender() const { return senderBlockchainAddress; }
  std::string_view Recipient() const { return recipientBlockchainAddress; }
  int64_t Value() const { return value; }
  int64_t Fee() const { return fee; }
  int64_t Timestamp() const { return timestamp; }
  const std::string& SenderPublicKey() const { return signed_ ? signed_->senderPublicKey : EmptyText(); }
  const std::string& SignatureText() const { return signed_ ? signed_->signature : EmptyText(); }
  const std::string& TxType() const { return signed_ ? signed_->txType : EmptyText(); }
  const std::string& Payload() const { return signed_ ? signed_->payload : EmptyText(); }
  // The same texts to change; the first call gives the record room for them.
  std::string& MutableSenderPublicKey() { return Signed().senderPublicKey; }
  std::string& MutableSignature() { return Signed().signature; }
  std::string& MutableTxType() { return Signed().txType; }
  std::string& MutablePayload() { return Signed().payload; }

  std::string SigningPayload() const;
  std::string MarshalJSON() const;
  void WriteJSON(JsonWriter& w) const;
  Status UnmarshalJSON(std::string_view json);
  // Reads the next value of the cursor (a list entry of a block).
  Status ReadJSON(JsonCursor& c);
  // The same into a fresh record, and *exact made false unless the bytes read
  // are the bytes MarshalJSON gives for it (false may also be a spelling the
  // check does not prove).
  Status ReadJSON(JsonCursor& c, bool* exact);
  Hash32 Hash() const;
  std::string HashStr() const;

  // Shared with the records of the same address that were read or made
  // lately on the same thread (ShareText): a chain names few addresses many
  // times.
  SharedText senderBlockchainAddress;
  SharedText recipientBlockchainAddress;
  int64_t value = 0;
  int64_t fee = 0;
  int64_t timestamp = 0;

 private:
  // Key, signature, type and payload: a block's reward, one in every block,
  // has none of them, so they live apart and a reward does not carry four
  // empty texts.
  struct SignedTexts {
    std::string senderPublicKey;
    std::string signature;
    std::string txType;
    std::string payload;
  };
  // Owns the texts and copies them with the record.
  class SignedPart {
   public:
    SignedPart() = default;
    SignedPart(const SignedPart& o) : p_(o.p_ ? std::make_unique<SignedTexts>(*o.p_) : nullptr) {}
    SignedPart(SignedPart&&) noexcept = default;
    SignedPart& operator=(const SignedPart& o) {
      if (this != &o) p_ = o.p_ ? std::make_unique<SignedTexts>(*o.p_) : nullptr;
      return *this;
    }
    SignedPart& operator=(SignedPart&&) noexcept = default;
    explicit operator bool() const { return p_ != nullptr; }
    SignedTexts* operator->() const { return p_.get(); }
    SignedTexts& operator*() const { return *p_; }
    SignedTexts& Make() {
      if (!p_) p_ = std::make_unique<SignedTexts>();
      return *p_;
    }

   private:
    std::unique_ptr<SignedTexts> p_;
  };
  static const std::string& EmptyText();
  static bool ReadCanonical(JsonCursor& c, Transaction* t, bool* exact);
  SignedTexts& Signed() { return signed_.Make(); }

  SignedPart signed_;
};

using TransactionPtr = std::shared_ptr<Transaction>;

// The node API's transaction body; every field may be absent.
struct TransactionRequest {
  std::optional<std::string> SenderBlockchainAddress;
  std::optional<std::string> RecipientBlockchainAddress;
  std::optional<std::string> SenderPublicKey;
  std::optional<int64_t> Value;
  std::optional<int64_t> Fee;
  std::optional<int64_t> Timestamp;
  std::optional<std::string> Signature;
  std::optional<std::string> Type;
  std::optional<std::string> Payload;

  // Sender, recipient, public key, value, timestamp and signature present, and
  // key and signature texts exactly 128 bytes long.
  bool Validate() const;
  int64_t FeeOrZero() const { return Fee.value_or(0); }
  std::string TypeOrEmpty() const { return Type.value_or(""); }
  std::string PayloadOrEmpty() const { return Payload.value_or(""); }

  // The request that relays a record to a peer: all nine fields present,
  // an empty type and payload included.
  static TransactionRequest FromRecord(const Transaction& t);
  // The record these texts make, key and signature texts as sent; requires
  // Validate(). Its hash is the one the ledger gives the transaction when
  // the texts are in lower case.
  TransactionPtr Record() const;

  // Writes the present fields, in declared order.
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json, bool allow_trailing = true);
  Status ReadJSON(JsonCursor& c);
};

int64_t NowNanos();
std::string HashText(const Hash32& h);

}  // namespace varnak
