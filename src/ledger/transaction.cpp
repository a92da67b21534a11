#include "ledger/transaction.h"

#include <chrono>

#include "core/hex.h"

namespace varnak {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HashText(const Hash32& h) { return HexEncode(h.data(), h.size()); }

std::string TransactionSigningPayload(std::string_view sender, std::string_view recipient, int64_t value, int64_t fee,
                                      int64_t timestamp, std::string_view type, std::string_view payload) {
  JsonWriter w;
  w.BeginObject()
      .Key("network").String(NETWORK_ID)
      .Key("sender_blockchain_address").String(sender)
      .Key("recipient_blockchain_address").String(recipient)
      .Key("value").Int(value)
      .Key("fee").Int(fee)
      .Key("timestamp").Int(timestamp);
  if (!type.empty()) w.Key("type").String(type);
  if (!payload.empty()) w.Key("payload").String(payload);
  w.EndObject();
  return w.Take();
}

std::shared_ptr<Transaction> Transaction::NewTransaction(std::string sender, std::string recipient, int64_t value) {
  auto t = std::make_shared<Transaction>();
  t->senderBlockchainAddress = std::move(sender);
  t->recipientBlockchainAddress = std::move(recipient);
  t->value = value;
  t->timestamp = NowNanos();
  return t;
}

std::shared_ptr<Transaction> Transaction::NewTypedSignedTransaction(std::string sender, std::string recipient,
                                                                    int64_t value, int64_t fee, int64_t timestamp,
                                                                    std::string senderPublicKey, std::string signature,
                                                                    std::string txType, std::string payload) {
  auto t = std::make_shared<Transaction>();
  t->senderBlockchainAddress = std::move(sender);
  t->recipientBlockchainAddress = std::move(recipient);
  t->value = value;
  t->fee = fee;
  t->timestamp = timestamp;
  t->senderPublicKey = std::move(senderPublicKey);
  t->signature = std::move(signature);
  t->txType = std::move(txType);
  t->payload = std::move(payload);
  return t;
}

std::string Transaction::SigningPayload() const {
  return TransactionSigningPayload(senderBlockchainAddress, recipientBlockchainAddress, value, fee, timestamp, txType,
                                   payload);
}

void Transaction::WriteJSON(JsonWriter& w) const {
  w.BeginObject()
      .Key("sender_blockchain_address").String(senderBlockchainAddress)
      .Key("recipient_blockchain_address").String(recipientBlockchainAddress)
      .Key("value").Int(value)
      .Key("fee").Int(fee)
      .Key("timestamp").Int(timestamp);
  if (!senderPublicKey.empty()) w.Key("sender_public_key").String(senderPublicKey);
  if (!signature.empty()) w.Key("signature").String(signature);
  if (!txType.empty()) w.Key("type").String(txType);
  if (!payload.empty()) w.Key("payload").String(payload);
  w.EndObject();
}

std::string Transaction::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Status Transaction::ReadJSON(const JsonValue& v) {
  if (v.is_null()) return Status::Error("json: cannot unmarshal null into value of type Transaction");
  return FieldReader("Transaction")
      .String("sender_blockchain_address", &senderBlockchainAddress)
      .String("recipient_blockchain_address", &recipientBlockchainAddress)
      .Int("value", &value)
      .Int("fee", &fee)
      .Int("timestamp", &timestamp)
      .String("sender_public_key", &senderPublicKey)
      .String("signature", &signature)
      .String("type", &txType)
      .String("payload", &payload)
      .Read(v);
}

Status Transaction::UnmarshalJSON(std::string_view json) {
  JsonValue v;
  if (Status st = ParseJson(json, &v); !st) return st;
  if (v.is_null()) return Status::Ok();
  return ReadJSON(v);
}

Hash32 Transaction::Hash() const { return Sha256(MarshalJSON()); }
std::string Transaction::HashStr() const { return HashText(Hash()); }

bool TransactionRequest::Validate() const {
  return SenderBlockchainAddress && RecipientBlockchainAddress && SenderPublicKey && Value && Timestamp && Signature &&
         SenderPublicKey->size() == 128 && Signature->size() == 128;
}

std::string TransactionRequest::MarshalJSON() const {
  JsonWriter w;
  w.BeginObject();
  if (SenderBlockchainAddress) w.Key("sender_blockchain_address").String(*SenderBlockchainAddress);
  if (RecipientBlockchainAddress) w.Key("recipient_blockchain_address").String(*RecipientBlockchainAddress);
  if (SenderPublicKey) w.Key("sender_public_key").String(*SenderPublicKey);
  if (Value) w.Key("value").Int(*Value);
  if (Fee) w.Key("fee").Int(*Fee);
  if (Timestamp) w.Key("timestamp").Int(*Timestamp);
  if (Signature) w.Key("signature").String(*Signature);
  if (Type) w.Key("type").String(*Type);
  if (Payload) w.Key("payload").String(*Payload);
  w.EndObject();
  return w.Take();
}

namespace {
// An optional field: null makes it absent, a value of the right type sets it.
template <typename T>
std::function<Status(const JsonValue&)> OptionalField(std::optional<T>* out, const char* key) {
  return [out, key](const JsonValue& v) -> Status {
    if (v.is_null()) {
      out->reset();
      return Status::Ok();
    }
    if constexpr (std::is_same_v<T, int64_t>) {
      if (v.type != JsonValue::Type::kInt) {
        std::string what = JsonTypeName(v);
        if (v.type == JsonValue::Type::kNumber) what = "number " + v.text;
        return Status::Error("json: cannot unmarshal " + what + " into field TransactionRequest." + key +
                             " of type int64");
      }
      *out = v.integer;
    } else {
      if (v.type != JsonValue::Type::kString) {
        return Status::Error(std::string("json: cannot unmarshal ") + JsonTypeName(v) +
                             " into field TransactionRequest." + key + " of type string");
      }
      *out = v.text;
    }
    return Status::Ok();
  };
}
}  // namespace

Status TransactionRequest::ReadJSON(const JsonValue& v) {
  return FieldReader("TransactionRequest")
      .Custom("sender_blockchain_address", OptionalField(&SenderBlockchainAddress, "sender_blockchain_address"))
      .Custom("recipient_blockchain_address", OptionalField(&RecipientBlockchainAddress, "recipient_blockchain_address"))
      .Custom("sender_public_key", OptionalField(&SenderPublicKey, "sender_public_key"))
      .Custom("value", OptionalField(&Value, "value"))
      .Custom("fee", OptionalField(&Fee, "fee"))
      .Custom("timestamp", OptionalField(&Timestamp, "timestamp"))
      .Custom("signature", OptionalField(&Signature, "signature"))
      .Custom("type", OptionalField(&Type, "type"))
      .Custom("payload", OptionalField(&Payload, "payload"))
      .Read(v);
}

Status TransactionRequest::UnmarshalJSON(std::string_view json, bool allow_trailing) {
  JsonValue v;
  if (Status st = ParseJson(json, &v, allow_trailing); !st) return st;
  return ReadJSON(v);
}

}  // namespace varnak
