/*
 * Builds, writes, reads and hashes transaction records, and converts them to and from the request
 * form of the node API. One writer, WriteJSON, gives the bytes for both MarshalJSON and Hash,
 * while the signing payload is a separate text with the network name and without key or signature.
 * Reading tries the writer's exact layout first and falls back to a general field reader,
 * reporting through a flag whether the bytes were proven to be the writer's own. A request is
 * checked with Validate before Record turns it into a transaction.
 */
#include "ledger/transaction.h"

#include <chrono>

#include "core/hex.h"

namespace varnak {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HashText(const Hash32& h) { return HexEncode(h.data(), h.size()); }

const std::string& Transaction::EmptyText() {
  // The accessors return references, so a record without signed texts needs an empty string that
  // outlives the call.
  static const std::string empty;
  return empty;
}

std::string TransactionSigningPayload(std::string_view sender, std::string_view recipient, int64_t value, int64_t fee,
                                      int64_t timestamp, std::string_view type, std::string_view payload) {
  JsonWriter w;
  // The order of keys is part of what is signed: moving, renaming or adding one changes the bytes,
  // and signatures made before no longer verify. NETWORK_ID comes first, so a signature made for
  // another network identifier does not match here.
  w.BeginObject()
      .Key("network").String(NETWORK_ID)
      .Key("sender_blockchain_address").String(sender)
      .Key("recipient_blockchain_address").String(recipient)
      .Key("value").Int(value)
      .Key("fee").Int(fee)
      .Key("timestamp").Int(timestamp);
  // Left out when empty, so a plain payment signs just the six fields above.
  if (!type.empty()) w.Key("type").String(type);
  if (!payload.empty()) w.Key("payload").String(payload);
  w.EndObject();
  return w.Take();
}

std::shared_ptr<Transaction> Transaction::NewTransaction(std::string sender, std::string recipient, int64_t value) {
  auto t = std::make_shared<Transaction>();
  t->senderBlockchainAddress = sender;
  t->recipientBlockchainAddress = recipient;
  t->value = value;
  t->timestamp = NowNanos();
  return t;
}

std::shared_ptr<Transaction> Transaction::NewTypedSignedTransaction(std::string sender, std::string recipient,
                                                                    int64_t value, int64_t fee, int64_t timestamp,
                                                                    std::string senderPublicKey, std::string signature,
                                                                    std::string txType, std::string payload) {
  auto t = std::make_shared<Transaction>();
  t->senderBlockchainAddress = sender;
  t->recipientBlockchainAddress = recipient;
  t->value = value;
  t->fee = fee;
  t->timestamp = timestamp;
  // Room for the four texts is allocated only if at least one has content; a record with none
  // reads them through EmptyText.
  if (!senderPublicKey.empty() || !signature.empty() || !txType.empty() || !payload.empty()) {
    SignedTexts& texts = t->Signed();
    texts.senderPublicKey = std::move(senderPublicKey);
    texts.signature = std::move(signature);
    texts.txType = std::move(txType);
    texts.payload = std::move(payload);
  }
  return t;
}

std::string Transaction::SigningPayload() const {
  return TransactionSigningPayload(senderBlockchainAddress, recipientBlockchainAddress, value, fee, timestamp, TxType(),
                                   Payload());
}

// These bytes are what Hash digests, so a change in key order or in what is left out changes every
// transaction's hash. ReadCanonical expects the same layout and has to change with it.
void Transaction::WriteJSON(JsonWriter& w) const {
  w.BeginObject()
      .Key("sender_blockchain_address").String(senderBlockchainAddress)
      .Key("recipient_blockchain_address").String(recipientBlockchainAddress)
      .Key("value").Int(value)
      .Key("fee").Int(fee)
      .Key("timestamp").Int(timestamp);
  // Empty texts are skipped one by one, so a record that has room for them but holds nothing
  // hashes the same as one that never got the room.
  if (signed_) {
    if (!signed_->senderPublicKey.empty()) w.Key("sender_public_key").String(signed_->senderPublicKey);
    if (!signed_->signature.empty()) w.Key("signature").String(signed_->signature);
    if (!signed_->txType.empty()) w.Key("type").String(signed_->txType);
    if (!signed_->payload.empty()) w.Key("payload").String(signed_->payload);
  }
  w.EndObject();
}

std::string Transaction::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

namespace {

// An address in the form this node writes, read into the thread's buffer
// and shared from there (a buffer grown by an outsized text is given back).
bool readAddress(JsonCursor& c, std::string_view key, SharedText* out, bool* exact) {
  thread_local std::string text;
  const bool ok = TryCanonicalString(c, key, &text, exact);
  if (ok) *out = text;
  if (text.capacity() > 4096) text = std::string();
  return ok;
}

}  // namespace

// The form this node writes (see TryCanonicalInt): true when the record was
// read whole in that form.
bool Transaction::ReadCanonical(JsonCursor& c, Transaction* t, bool* exact) {
  // Each key literal includes its punctuation, so a field that is missing or out of order fails
  // the match and ends the fast path.
  if (!readAddress(c, "{\"sender_blockchain_address\":", &t->senderBlockchainAddress, exact) ||
      !readAddress(c, ",\"recipient_blockchain_address\":", &t->recipientBlockchainAddress, exact) ||
      !TryCanonicalInt(c, ",\"value\":", &t->value, exact) || !TryCanonicalInt(c, ",\"fee\":", &t->fee, exact) ||
      !TryCanonicalInt(c, ",\"timestamp\":", &t->timestamp, exact))
    return false;
  // The optional texts, each written only when not empty.
  if (c.TryLiteral("}")) return true;
  using Field = std::string SignedTexts::*;
  struct Optional {
    std::string_view key;
    Field field;
  };
  // Listed in the order WriteJSON writes them; the loop below passes over the table once and
  // cannot go back to an earlier key.
  static constexpr Optional optional[] = {{",\"sender_public_key\":", &SignedTexts::senderPublicKey},
                                          {",\"signature\":", &SignedTexts::signature},
                                          {",\"type\":", &SignedTexts::txType},
                                          {",\"payload\":", &SignedTexts::payload}};
  // Asked for only after the closing brace was not found, so a record without these texts, such as
  // a block's reward, allocates nothing.
  SignedTexts& texts = t->Signed();
  // A key that does not match is taken as absent and the next one is tried. With only a type
  // present, the first two entries are skipped, the third reads the text, and the fourth round
  // finds the brace. With type before signature, the signature is never matched and the last check
  // fails.
  for (const auto& [key, field] : optional) {
    if (c.TryLiteral("}")) return true;
    if (!c.TryLiteral(key)) continue;
    // If Peek moves the cursor, there were bytes between the colon and the quote that the writer
    // does not put there; the text is still read, but the record is no longer exact.
    const size_t at = c.Position();
    if (c.Peek() != '"') return false;
    if (c.Position() != at) *exact = false;
    std::string& text = texts.*field;
    if (!ReadStringExact(c, &text, exact).ok()) return false;
    // The writer leaves an empty text out.
    if (text.empty()) *exact = false;
  }
  return c.TryLiteral("}");
}

Status Transaction::ReadJSON(JsonCursor& c) {
  bool exact = true;
  return ReadJSON(c, &exact);
}

Status Transaction::ReadJSON(JsonCursor& c, bool* exact) {
  // A null entry is an error here, whereas UnmarshalJSON accepts a top-level null before it gets
  // this far.
  if (c.Peek() == 'n') return Status::Error("json: cannot unmarshal null into value of type Transaction");
  // Chains hold millions of records in the form this node writes.
  return ReadCanonicalOr(
      c, this,
      [&c, exact](Transaction& read) {
        // A failed attempt clears the flag, so a record read by the general reader below is never
        // reported as exact.
        if (ReadCanonical(c, &read, exact)) return true;
        *exact = false;
        return false;
      },
      [this, &c] {
        // Each text the record names replaces the one held; the others stay.
        SignedTexts texts = signed_ ? *signed_ : SignedTexts{};
        std::string sender = senderBlockchainAddress.str();
        std::string recipient = recipientBlockchainAddress.str();
        Status st = FieldReader("Transaction")
                        .String("sender_blockchain_address", &sender)
                        .String("recipient_blockchain_address", &recipient)
                        .Int("value", &value)
                        .Int("fee", &fee)
                        .Int("timestamp", &timestamp)
                        .String("sender_public_key", &texts.senderPublicKey)
                        .String("signature", &texts.signature)
                        .String("type", &texts.txType)
                        .String("payload", &texts.payload)
                        .Read(c);
        // Stored back before the status is looked at, so after an error the record may be partly
        // changed and should not be used.
        senderBlockchainAddress = sender;
        recipientBlockchainAddress = recipient;
        // Keeps a record without signed texts free of the allocation, yet still stores the result
        // when the record already had them, even if all are now empty.
        if (signed_ || !texts.senderPublicKey.empty() || !texts.signature.empty() || !texts.txType.empty() ||
            !texts.payload.empty()) {
          Signed() = std::move(texts);
        }
        return st;
      });
}

Status Transaction::UnmarshalJSON(std::string_view json) {
  return DecodeJson(json, false, [this](JsonCursor& c) {
    bool wasNull = false;
    // For a null the status is Ok, so the call succeeds and leaves the record as it was.
    if (Status st = c.ReadNullIf(&wasNull); !st || wasNull) return st;
    return ReadJSON(c);
  });
}

Hash32 Transaction::Hash() const {
  // The digest covers key and signature texts as spelled, so the same signature in upper-case hex
  // gives a different hash.
  ScratchJsonWriter w;
  WriteJSON(*w);
  return Sha256(w->str());
}
std::string Transaction::HashStr() const { return HashText(Hash()); }

// Fee, type and payload may be absent, as they have defaults. Only the lengths of key and
// signature are tested, not their characters.
bool TransactionRequest::Validate() const {
  return SenderBlockchainAddress && RecipientBlockchainAddress && SenderPublicKey && Value && Timestamp && Signature &&
         SenderPublicKey->size() == 128 && Signature->size() == 128;
}

// Texts are set even when empty, so the request of an unsigned record has a key and signature of
// length 0 and does not pass Validate.
TransactionRequest TransactionRequest::FromRecord(const Transaction& t) {
  TransactionRequest r;
  r.SenderBlockchainAddress = t.senderBlockchainAddress.str();
  r.RecipientBlockchainAddress = t.recipientBlockchainAddress.str();
  r.SenderPublicKey = t.SenderPublicKey();
  r.Value = t.value;
  r.Fee = t.fee;
  r.Timestamp = t.timestamp;
  r.Signature = t.SignatureText();
  r.Type = t.TxType();
  r.Payload = t.Payload();
  return r;
}

// Dereferences six optionals unchecked, which is undefined behavior if one is absent. A missing
// fee and an explicit 0 give the same record, and so the same hash.
TransactionPtr TransactionRequest::Record() const {
  return Transaction::NewTypedSignedTransaction(*SenderBlockchainAddress, *RecipientBlockchainAddress, *Value,
                                                FeeOrZero(), *Timestamp, *SenderPublicKey, *Signature, TypeOrEmpty(),
                                                PayloadOrEmpty());
}

// Presence decides here, not content: an empty type that is set is written as an empty string,
// where Transaction::WriteJSON would leave it out.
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
std::function<Status(JsonCursor&)> OptionalField(std::optional<T>* out, const char* key) {
  // The function holds a pointer into the request, so it must run while that request is alive and
  // in place.
  return [out, key](JsonCursor& c) -> Status {
    bool wasNull = false;
    if (Status st = c.ReadNullIf(&wasNull); !st) return st;
    // Clears a value held from before, so null after an earlier value leaves the field absent.
    if (wasNull) {
      out->reset();
      return Status::Ok();
    }
    if constexpr (std::is_same_v<T, int64_t>) {
      const char first = c.Peek();
      // Checked before reading, so a string or an object gets an error that names the field and
      // the expected type.
      if (first != '-' && (first < '0' || first > '9')) return FieldTypeError(c, "TransactionRequest", key, "int64");
      std::string_view literal;
      bool isInt = false;
      int64_t value = 0;
      if (Status st = c.ReadNumber(&literal, &isInt, &value); !st) return st;
      // A valid number that is not an int64, such as 1.5, is refused rather than rounded.
      if (!isInt) {
        return Status::Error("json: cannot unmarshal number " + std::string(literal) + " into field TransactionRequest." +
                             key + " of type int64");
      }
      *out = value;
    } else {
      if (c.Peek() != '"') return FieldTypeError(c, "TransactionRequest", key, "string");
      std::string text;
      if (Status st = ReadStringCharged(c, &text); !st) return st;
      *out = std::move(text);
    }
    return Status::Ok();
  };
}
}  // namespace

Status TransactionRequest::ReadJSON(JsonCursor& c) {
  // Each name appears twice: the first selects the field in the input, the second is used in its
  // error messages.
  return FieldReader("TransactionRequest")
      .Stream("sender_blockchain_address", OptionalField(&SenderBlockchainAddress, "sender_blockchain_address"))
      .Stream("recipient_blockchain_address", OptionalField(&RecipientBlockchainAddress, "recipient_blockchain_address"))
      .Stream("sender_public_key", OptionalField(&SenderPublicKey, "sender_public_key"))
      .Stream("value", OptionalField(&Value, "value"))
      .Stream("fee", OptionalField(&Fee, "fee"))
      .Stream("timestamp", OptionalField(&Timestamp, "timestamp"))
      .Stream("signature", OptionalField(&Signature, "signature"))
      .Stream("type", OptionalField(&Type, "type"))
      .Stream("payload", OptionalField(&Payload, "payload"))
      .Read(c);
}

Status TransactionRequest::UnmarshalJSON(std::string_view json, bool allow_trailing) {
  return DecodeJson(json, allow_trailing, [this](JsonCursor& c) { return ReadJSON(c); });
}

}  // namespace varnak
