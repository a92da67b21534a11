/*
 * Holds the single-key wallet, the steps from a payment to a signed request, and the reading of a
 * payment form. A transaction is filled and stamped by NewTypedTransaction, signed by
 * GenerateSignature, and turned into the outgoing request by SignedRequest, which is given that
 * signature. The fields must not change between the last two steps, since the signature covers
 * them. The form reader works separately and only establishes which text fields are present.
 */
#include "wallet/wallet.h"

#include <fmt/format.h>

#include "core/json_writer.h"
#include "crypto/hash.h"

namespace varnak {

// The key comes from the generator and from no seed or mnemonic, so losing it loses the wallet.
// The address is computed from the key and must be replaced together with it.
Wallet NewWallet() {
  Wallet w;
  w.privateKey_ = GeneratePrivateKey();
  w.address_ = AddressFromPublicKey(w.privateKey_.pub);
  return w;
}

std::string Wallet::PrivateKeyStr() const { return PrivateKeyToString(privateKey_); }

std::string Wallet::PublicKeyStr() const { return PublicKeyToString(privateKey_.pub); }

// Includes the private key in the clear, so the result is as secret as the wallet itself.
std::string Wallet::MarshalJSON() const {
  JsonWriter w;
  w.BeginObject()
      .Key("private_key").String(PrivateKeyStr())
      .Key("public_key").String(PublicKeyStr())
      .Key("blockchain_address").String(address_)
      .EndObject();
  return w.Take();
}

namespace wallet {

// The one place that chooses what is signed. The sender's public key is not among these fields; it
// travels beside them in the request.
std::string UnsignedTransaction::signingPayload() const {
  return TransactionSigningPayload(senderBlockchainAddress, recipientBlockchainAddress, value, fee, timestamp, txType,
                                   payload);
}

// Signs the SHA-256 of the payload, not the payload itself, so a verifier has to hash the same
// text. A nullopt from Sign is passed on to the caller.
std::optional<Signature> UnsignedTransaction::GenerateSignature() const {
  return Sign(senderPrivateKey, Sha256(signingPayload()));
}

// Copies the signature without checking it against the fields, so it has to come from
// GenerateSignature on this same, unchanged object. The private key is not copied into the
// request.
varnak::TransactionRequest UnsignedTransaction::SignedRequest(const Signature& signature) const {
  varnak::TransactionRequest r;
  r.SenderBlockchainAddress = senderBlockchainAddress;
  r.RecipientBlockchainAddress = recipientBlockchainAddress;
  r.SenderPublicKey = PublicKeyToString(senderPublicKey);
  r.Value = value;
  r.Fee = fee;
  r.Timestamp = timestamp;
  r.Signature = signature.String();
  // An empty type or payload leaves the request's field at its default, so a plain payment sets
  // neither.
  if (!txType.empty()) r.Type = txType;
  if (!payload.empty()) r.Payload = payload;
  return r;
}

UnsignedTransaction NewTypedTransaction(const PrivateKey& privateKey, const PublicKey& publicKey, std::string sender,
                                        std::string recipient, int64_t value, int64_t fee, std::string txType,
                                        std::string payload) {
  UnsignedTransaction t;
  t.senderPrivateKey = privateKey;
  t.senderPublicKey = publicKey;
  t.senderBlockchainAddress = std::move(sender);
  t.recipientBlockchainAddress = std::move(recipient);
  t.value = value;
  t.fee = fee;
  // The time is fixed when the transaction is built, not when it is signed. Signing later or
  // repeatedly therefore covers the same timestamp, while building the same payment again normally
  // gives a new one.
  t.timestamp = NowNanos();
  t.txType = std::move(txType);
  t.payload = std::move(payload);
  return t;
}

// An empty type and payload mark a plain payment. Neither the value nor the fee is range-checked
// on this path.
UnsignedTransaction NewTransactionWithFee(const PrivateKey& privateKey, const PublicKey& publicKey, std::string sender,
                                          std::string recipient, int64_t value, int64_t fee) {
  return NewTypedTransaction(privateKey, publicKey, std::move(sender), std::move(recipient), value, fee, "", "");
}

UnsignedTransaction NewTransaction(const PrivateKey& privateKey, const PublicKey& publicKey, std::string sender,
                                   std::string recipient, int64_t value) {
  return NewTransactionWithFee(privateKey, publicKey, std::move(sender), std::move(recipient), value, 0);
}

// Tests presence only: an empty string counts as present, and Value is still text that has not
// been parsed as a number.
bool PagePaymentRequest::Validate() const {
  return SenderPrivateKey.has_value() && SenderBlockchainAddress.has_value() &&
         RecipientBlockchainAddress.has_value() && SenderPublicKey.has_value() && Value.has_value();
}

// Text that does not parse returns before any field is touched.
Status PagePaymentRequest::UnmarshalJSON(std::string_view json, bool allow_trailing) {
  JsonValue v;
  if (Status s = ParseJson(json, &v, allow_trailing); !s.ok()) return s;
  return ReadJSON(v);
}

Status PagePaymentRequest::ReadJSON(const JsonValue& v) {
  // A JSON null makes the field absent again, as for a pointer field.
  auto optionalText = [](std::string_view key, std::optional<std::string>* field) {
    // Captures the key and the field pointer by value because optionalText has returned by the
    // time the reader calls this. The pointer refers to a member of this object, which outlives
    // the reader.
    return [key, field](const JsonValue& value) -> Status {
      if (value.is_null()) {
        field->reset();
        return Status::Ok();
      }
      // Amounts must be quoted too: a value of 5 is refused, while "5" is stored as text.
      if (value.type != JsonValue::Type::kString) {
        return Status::Error(fmt::format("json: cannot unmarshal {} into field TransactionRequest.{} of type string",
                                         JsonTypeName(value), key));
      }
      *field = value.text;
      return Status::Ok();
    };
  };
  // The same type name is written into the error text above; keep the two alike so that all
  // messages name one type.
  FieldReader reader("TransactionRequest");
  reader.Custom("sender_private_key", optionalText("sender_private_key", &SenderPrivateKey))
      .Custom("sender_blockchain_address", optionalText("sender_blockchain_address", &SenderBlockchainAddress))
      .Custom("recipient_blockchain_address", optionalText("recipient_blockchain_address", &RecipientBlockchainAddress))
      .Custom("sender_public_key", optionalText("sender_public_key", &SenderPublicKey))
      .Custom("value", optionalText("value", &Value));
  return reader.Read(v);
}

}  // namespace wallet
}  // namespace varnak
