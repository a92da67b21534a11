// The single-key wallet, the wallet-side transaction that carries the sender's
// key pair with the fields to be signed, its signature, and the body in which
// the browser page posts a payment made with a single-key wallet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/status.h"
#include "crypto/keys.h"
#include "ledger/transaction.h"

namespace varnak {

// One fresh P-256 key pair and its address; never changed after construction.
class Wallet {
 public:
  const varnak::PrivateKey& PrivateKey() const { return privateKey_; }
  // The public half of the one key object.
  const varnak::PublicKey& PublicKey() const { return privateKey_.pub; }
  const std::string& BlockchainAddress() const { return address_; }

  // Lower-case hex of D's minimal big-endian bytes (no leading zero bytes).
  std::string PrivateKeyStr() const;
  // X then Y, 64 zero-padded lower-case hex digits each.
  std::string PublicKeyStr() const;
  // {"private_key":...,"public_key":...,"blockchain_address":...}
  std::string MarshalJSON() const;

 private:
  friend Wallet NewWallet();
  varnak::PrivateKey privateKey_;
  std::string address_;
};

// A new key pair from the system's secure random source.
Wallet NewWallet();

namespace wallet {

// The wallet side of a payment: the sender's key pair and the fields the
// sender signs. It carries no signature; GenerateSignature returns one.
class UnsignedTransaction {
 public:
  int64_t Fee() const { return fee; }
  int64_t Timestamp() const { return timestamp; }

  // The ledger's signing payload for these fields, byte for byte.
  std::string signingPayload() const;

  // ECDSA P-256 over SHA-256 of signingPayload() with fresh randomness, so
  // two signatures of one transaction differ and both verify. nullopt when
  // the private key cannot sign (a malformed key text); the payment then has
  // to be refused, as the node would refuse it.
  std::optional<Signature> GenerateSignature() const;

  // The node API body for this transaction with the given signature: every
  // signed field, the public-key text and the signature text.
  varnak::TransactionRequest SignedRequest(const Signature& signature) const;

  varnak::PrivateKey senderPrivateKey;
  varnak::PublicKey senderPublicKey;
  std::string senderBlockchainAddress;
  std::string recipientBlockchainAddress;
  int64_t value = 0;
  int64_t fee = 0;
  int64_t timestamp = 0;
  std::string txType;
  std::string payload;
};

// Copies the arguments and stamps the current time in nanoseconds. The value
// and the fee are not tested here.
UnsignedTransaction NewTypedTransaction(const PrivateKey& privateKey, const PublicKey& publicKey, std::string sender,
                                        std::string recipient, int64_t value, int64_t fee, std::string txType,
                                        std::string payload);
// A plain payment with a fee.
UnsignedTransaction NewTransactionWithFee(const PrivateKey& privateKey, const PublicKey& publicKey, std::string sender,
                                          std::string recipient, int64_t value, int64_t fee);
// A plain payment without a fee.
UnsignedTransaction NewTransaction(const PrivateKey& privateKey, const PublicKey& publicKey, std::string sender,
                                   std::string recipient, int64_t value);

// The body of a single-key payment posted by the browser page. A key that is
// absent or null leaves its field absent; an empty text counts as present.
// "value" is the decimal VARNAK text, not base units.
struct PagePaymentRequest {
  std::optional<std::string> SenderPrivateKey;
  std::optional<std::string> SenderBlockchainAddress;
  std::optional<std::string> RecipientBlockchainAddress;
  std::optional<std::string> SenderPublicKey;
  std::optional<std::string> Value;

  // True when all five fields are present; their contents are tested later
  // by the wallet server.
  bool Validate() const;

  // Only the first JSON value is read (an HTTP body); a wrong JSON type for a
  // known key fails the whole text.
  Status UnmarshalJSON(std::string_view json, bool allow_trailing = true);
  Status ReadJSON(const JsonValue& v);
};

}  // namespace wallet
}  // namespace varnak
