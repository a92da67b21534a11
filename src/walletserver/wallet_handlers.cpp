// The wallet server's handlers that need no node: creating, importing and
// deriving wallets, and showing the node's own wallet. None of them keeps
// anything: every later request that needs keys carries them again.
#include <cstdint>
#include <limits>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "wallet/bip39.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet.h"
#include "walletserver/wallet_handlers.h"
#include "walletserver/wallet_server.h"

namespace varnak {

HttpResponse EmptyAnswer(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse JsonTyped(HttpResponse r) {
  r.headers.Set("Content-Type", "application/json");
  return r;
}

// Sets no Content-Type itself; a handler that wants the JSON type wraps the result in JsonTyped.
HttpResponse StatusAnswer(std::string_view message, int status) {
  HttpResponse r;
  r.status = status;
  r.body = JsonStatus(message);
  return r;
}

// Parses the whole body first, then lets the form store the fields through the pointers its
// builder was given, so the caller's variables must outlive this call. An oversized body is
// refused before any parsing.
Status ReadRequestBody(const HttpRequest& r, const FieldReader& form) {
  // The reader stopped at the limit: the bytes read are not the body.
  if (r.bodyTooLarge) return Status::Error("http: request body too large");
  JsonValue v;
  if (Status st = ParseJson(r.body, &v, true, DecodeBudgetFor(r.body.size())); !st.ok()) return st;
  return form.Read(v);
}

namespace {

// A JSON whole number from 0 to 4,294,967,295; anything else fails the body.
std::function<Status(const JsonValue&)> Uint32Field(std::string form, std::string key, uint32_t* out) {
  // The closure runs after this function has returned, so it owns its copies of the two names. The
  // target is held as a bare pointer and must still be alive when the form is read.
  return [form = std::move(form), key = std::move(key), out](const JsonValue& v) {
    // A null leaves the target untouched, so the caller's initial value stands.
    if (v.is_null()) return Status::Ok();
    // The range is tested before the narrowing cast, which would otherwise wrap: 4294967296 would
    // become 0 and -1 would become 4294967295.
    if (v.type == JsonValue::Type::kInt && v.integer >= 0 && v.integer <= std::numeric_limits<uint32_t>::max()) {
      *out = static_cast<uint32_t>(v.integer);
      return Status::Ok();
    }
    std::string what = JsonTypeName(v);
    // Numbers are quoted by value rather than by type name, so an out-of-range -1 is reported as
    // "number -1".
    if (v.type == JsonValue::Type::kInt) what = "number " + std::to_string(v.integer);
    if (v.type == JsonValue::Type::kNumber) what = "number " + v.text;
    return Status::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type uint32", what, form, key));
  };
}

constexpr uint32_t MAX_DERIVED_ADDRESSES = 20;

}  // namespace

// Only the exact query value "hd" selects an HD wallet; any other value, or none, gives a
// single-key wallet.
HttpResponse WalletServer::Wallet(const HttpRequest& r) const {
  if (r.method != "POST") {
    LogLine("ERROR: Invalid http method");
    return EmptyAnswer(400);
  }
  HttpResponse res = JsonTyped({});
  if (r.QueryValue("type") == "hd") {
    std::optional<HDWallet> hd = NewHDWallet();
    // The random source failed (already logged): the request is abandoned.
    if (!hd) return JsonTyped(StatusAnswer("fail", 500));
    res.body = hd->MarshalJSON();
  } else {
    res.body = NewWallet().MarshalJSON();
  }
  return res;
}

// The normalised text is both validated and used to build the wallet, so the words that were
// checked are the words that count. The passphrase is passed on unchanged. Refusals after the
// method check answer with status 200, so a client has to read the message to tell them from
// success.
HttpResponse WalletServer::ImportHDWallet(const HttpRequest& r) const {
  if (r.method != "POST") {
    LogLine("ERROR: Invalid HTTP Method");
    return EmptyAnswer(400);
  }
  std::string mnemonic, passphrase;
  const Status st =
      ReadRequestBody(r, FieldReader("importRequest").String("mnemonic", &mnemonic).String("passphrase", &passphrase));
  if (!st.ok()) {
    Logf("ERROR: {}", st.message());
    return JsonTyped(StatusAnswer("fail", 200));
  }
  const std::string normalized = NormalizeMnemonic(mnemonic);
  // Tested ahead of validation so that empty input answers "fail" and not "invalid mnemonic".
  if (normalized.empty()) {
    LogLine("ERROR: Mnemonic is required");
    return JsonTyped(StatusAnswer("fail", 200));
  }
  if (!ValidateMnemonic(normalized)) {
    LogLine("ERROR: gecersiz mnemonic (BIP-39)");
    return JsonTyped(StatusAnswer("invalid mnemonic", 200));
  }
  std::optional<HDWallet> hd = NewHDWalletFromMnemonic(normalized, passphrase);
  if (!hd) return JsonTyped(StatusAnswer("fail", 200));
  HttpResponse res = JsonTyped({});
  res.body = hd->MarshalJSON();
  return res;
}

HttpResponse WalletServer::DeriveAddresses(const HttpRequest& r) const {
  if (r.method != "POST") {
    LogLine("ERROR: Invalid HTTP Method");
    return EmptyAnswer(400);
  }
  std::string mnemonic, passphrase;
  // These zeros are the values used when the keys are absent or null.
  uint32_t account = 0, change = 0, count = 0;
  const std::string form = "deriveRequest";
  const Status st = ReadRequestBody(r, FieldReader(form)
                                           .String("mnemonic", &mnemonic)
                                           .String("passphrase", &passphrase)
                                           .Custom("account", Uint32Field(form, "account", &account))
                                           .Custom("change", Uint32Field(form, "change", &change))
                                           .Custom("address_count", Uint32Field(form, "address_count", &count)));
  if (!st.ok()) {
    Logf("ERROR: {}", st.message());
    return JsonTyped(StatusAnswer("fail", 200));
  }
  if (mnemonic.empty()) {
    LogLine("ERROR: Mnemonic is required");
    return JsonTyped(StatusAnswer("fail", 200));
  }
  // The count is adjusted, not refused: absent, null or 0 gives 1, 20 stays 20, and 500 becomes
  // 20.
  if (count == 0) count = 1;
  if (count > MAX_DERIVED_ADDRESSES) count = MAX_DERIVED_ADDRESSES;
  // Used exactly as sent: this route neither normalises nor validates.
  std::optional<HDWallet> hd = NewHDWalletFromMnemonic(mnemonic, passphrase);
  // Stays empty when the wallet cannot be built and also when the derivation fails, so the single
  // test below covers both.
  std::optional<std::vector<std::string>> addresses;
  if (hd) addresses = hd->DeriveAddresses(account, change, count);
  if (!addresses) return JsonTyped(StatusAnswer("fail", 200));
  JsonWriter w;
  w.BeginObject().Key("message").String("success").Key("addresses").BeginArray();
  for (const auto& a : *addresses) w.String(a);
  w.EndArray().EndObject();
  HttpResponse res = JsonTyped({});
  res.body = w.Take();
  return res;
}

// Answers from the wallet the server already holds and ignores the request, its method included.
// Only the address and the public key are written out, not the mnemonic or the private key.
HttpResponse WalletServer::LocalWalletInfo(const HttpRequest&) const {
  if (!hdWallet) return StatusAnswer("no local wallet", 404);
  JsonWriter w;
  w.BeginObject()
      .Key("blockchain_address").String(hdWallet->BlockchainAddress())
      .Key("public_key").String(hdWallet->PublicKeyStr())
      .EndObject();
  HttpResponse res = JsonTyped({});
  res.body = w.Take();
  return res;
}

}  // namespace varnak
