// The wallet server's handlers that talk to the node API: the balance query,
// the three ways of sending a payment, and the forwarding route. Payments are
// signed here and handed to the node's "/transactions" as a complete signed
// request carrying only the public key and the signature; the node alone
// decides whether it is admitted (201) or not (anything else).
#include "core/amount.h"
#include "core/json_reader.h"  // EqualFoldAscii
#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/keys.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet.h"
#include "walletserver/wallet_handlers.h"
#include "walletserver/wallet_server.h"

namespace varnak {

namespace {

// The node's transaction request for a signed plain payment: the signed
// fields, the public-key text and the signature text; kind and payload null.
std::string SignedPaymentJSON(const wallet::UnsignedTransaction& tx, std::string_view sender, std::string_view publicKey,
                              const std::optional<Signature>& signature) {
  // A key that cannot sign leaves a signature the node refuses.
  const std::string signatureText = signature.value_or(Signature{}).String();
  JsonWriter w;
  w.BeginObject()
      .Key("sender_blockchain_address").String(sender)
      .Key("recipient_blockchain_address").String(tx.recipientBlockchainAddress)
      .Key("sender_public_key").String(publicKey)
      .Key("value").Int(tx.value)
      .Key("fee").Int(tx.fee)
      .Key("timestamp").Int(tx.timestamp)
      .Key("signature").String(signatureText)
      .Key("type").Null()
      .Key("payload").Null()
      .EndObject();
  return w.Take();
}

// A method is an HTTP token, so it cannot break the request line.
bool IsToken(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

HttpClientResponse WalletServer::postSignedTransaction(const std::string& body) const {
  HttpHeaders headers;
  headers.Set("Content-Type", "application/json");
  return client.Do("POST", gateway + "/transactions", headers, body);
}

HttpResponse WalletServer::WalletAmount(const HttpRequest& r) const {
  if (r.method != "GET") {
    LogLine("ERROR: Invalid HTTP Method");
    return EmptyAnswer(400);
  }
  const std::string address = r.QueryValue("blockchain_address");
  HttpClientResponse node = client.Do("GET", gateway + "/amount?blockchain_address=" + QueryEscape(address), {}, "");
  if (!node.ok()) {
    Logf("ERROR: {}", node.status.message());
    return StatusAnswer("fail", 200);
  }
  if (node.code != 200) return JsonTyped(StatusAnswer("fail", 200));
  int64_t units = 0;
  std::string amount;
  JsonValue v;
  Status st = ParseJson(node.body, &v, true, DecodeBudgetFor(node.body.size()));
  if (st.ok()) st = FieldReader("amountResponse").Int("amount_units", &units).String("amount", &amount).Read(v);
  if (!st.ok()) {
    Logf("ERROR: {}", st.message());
    return JsonTyped(StatusAnswer("fail", 200));
  }
  JsonWriter w;
  w.BeginObject().Key("message").String("success").Key("amount").String(amount).Key("amount_units").Int(units).EndObject();
  HttpResponse res = JsonTyped({});
  res.body = w.Take();
  return res;
}

HttpResponse WalletServer::CreateTransaction(const HttpRequest& r) const {
  if (r.method != "POST") {
    LogLine("ERROR: Invalid HTTP Method");
    return EmptyAnswer(400);
  }
  wallet::PagePaymentRequest req;
  Status st = r.bodyTooLarge ? Status::Error("http: request body too large") : req.UnmarshalJSON(r.body, true);
  if (!st.ok()) {
    Logf("ERROR: {}", st.message());
    return StatusAnswer("fail", 200);
  }
  if (!req.Validate()) {
    LogLine("ERROR: missing field(s)");
    return StatusAnswer("fail", 200);
  }
  if (!IsValidAddress(*req.RecipientBlockchainAddress)) {
    LogLine("ERROR: gecersiz alici adresi");
    return StatusAnswer("invalid recipient", 200);
  }
  // The keys are not compared with each other or with the sender address:
  // the node's signature check settles both.
  const PublicKey publicKey = PublicKeyFromString(*req.SenderPublicKey);
  const PrivateKey privateKey = PrivateKeyFromString(*req.SenderPrivateKey, publicKey);
  const ParsedAmount value = ParseVARNAK(*req.Value);
  if (!value.ok()) {
    Logf("ERROR: tutar çözümlenemedi: {}", value.status.message());
    return StatusAnswer("fail", 200);
  }
  wallet::UnsignedTransaction tx = wallet::NewTransaction(privateKey, publicKey, *req.SenderBlockchainAddress,
                                                  *req.RecipientBlockchainAddress, value.units);
  const std::string body =
      SignedPaymentJSON(tx, *req.SenderBlockchainAddress, *req.SenderPublicKey, tx.GenerateSignature());
  HttpClientResponse node = postSignedTransaction(body);
  if (!node.ok()) {
    Logf("ERROR: {}", node.status.message());
    return JsonTyped(StatusAnswer("fail", 200));
  }
  return JsonTyped(StatusAnswer(node.code == 201 ? "success" : "fail", 200));
}

HttpResponse WalletServer::CreateHDTransaction(const HttpRequest& r) const {
  if (r.method != "POST") {
    LogLine("ERROR: Invalid HTTP Method");
    return EmptyAnswer(400);
  }
  std::string mnemonic, passphrase, recipient, valueText;
  const Status st = ReadRequestBody(r, FieldReader("hdTransactionRequest")
                                           .String("mnemonic", &mnemonic)
                                           .String("passphrase", &passphrase)
                                           .String("recipient_blockchain_address", &recipient)
                                           .String("value", &valueText));
  if (!st.ok()) {
    Logf("ERROR: {}", st.message());
    return StatusAnswer("fail", 200);
  }
  if (mnemonic.empty() || recipient.empty()) {
    LogLine("ERROR: missing mnemonic or recipient address");
    return StatusAnswer("fail", 200);
  }
  if (!IsValidAddress(recipient)) {
    LogLine("ERROR: gecersiz alici adresi");
    return StatusAnswer("invalid recipient", 200);
  }
  const ParsedAmount value = ParseVARNAK(valueText);
  if (!value.ok()) {
    Logf("ERROR: tutar çözümlenemedi: {}", value.status.message());
    return StatusAnswer("fail", 200);
  }
  // Exactly as sent: neither normalised nor validated, as the page sends it.
  std::optional<HDWallet> hd = NewHDWalletFromMnemonic(mnemonic, passphrase);
  if (!hd) return StatusAnswer("fail", 200);
  wallet::UnsignedTransaction tx = hd->CreateTransaction(recipient, value.units);
  HttpClientResponse node =
      postSignedTransaction(SignedPaymentJSON(tx, hd->BlockchainAddress(), hd->PublicKeyStr(), tx.GenerateSignature()));
  if (!node.ok()) {
    Logf("ERROR: {}", node.status.message());
    return StatusAnswer("fail", 200);
  }
  return JsonTyped(StatusAnswer(node.code == 201 ? "success" : "fail", 200));
}

HttpResponse WalletServer::LocalWalletSend(const HttpRequest& r) const {
  if (r.method != "POST") return EmptyAnswer(400);
  if (!hdWallet) return StatusAnswer("no local wallet", 404);
  std::string recipient, valueText;
  const Status st =
      ReadRequestBody(r, FieldReader("sendRequest").String("recipient", &recipient).String("value", &valueText));
  if (!st.ok() || recipient.empty()) return StatusAnswer("fail", 400);
  if (!IsValidAddress(recipient)) return StatusAnswer("invalid recipient", 400);
  const ParsedAmount value = ParseVARNAK(valueText);
  if (!value.ok() || value.units < 1) return StatusAnswer("invalid amount", 400);
  wallet::UnsignedTransaction tx = hdWallet->CreateTransaction(recipient, value.units);
  HttpClientResponse node = postSignedTransaction(
      SignedPaymentJSON(tx, hdWallet->BlockchainAddress(), hdWallet->PublicKeyStr(), tx.GenerateSignature()));
  if (!node.ok()) {
    Logf("ERROR: node'a iletilemedi: {}", node.status.message());
    return StatusAnswer("fail", 502);
  }
  if (node.code == 201) return JsonTyped(StatusAnswer("success", 200));
  return JsonTyped(StatusAnswer("fail", 400));
}

HttpResponse WalletServer::BlockchainProxy(const HttpRequest& r) const {
  // The decoded path is escaped again and the raw query must not hold a byte
  // that could end the request line or the URL: nothing a client sends can
  // add a header, split the request or name another host.
  if (!IsToken(r.method)) {
    Logf("Proxy istek oluşturulamadı: {}", fmt::format("net/http: invalid method {}", Quote(r.method)));
    return HttpErrorResponse("Proxy istek oluşturulamadı", 500);
  }
  if (!ForwardableQuery(r.query)) return HttpErrorResponse("Geçersiz sorgu", 400);
  // A body cut at the limit is not the client's body: it is not passed on.
  if (r.bodyTooLarge) return HttpErrorResponse("http: request body too large", 413);
  const std::string target = ProxyTarget(gateway, r.path, r.query);
  // The incoming path is logged in its escaped form: a decoded CR or LF
  // cannot start a line of its own.
  Logf("Proxy istek: {} -> {} (Method: {})", EscapePath(r.path), target, r.method);
  HttpHeaders headers;
  const std::string connection = r.headers.Get("Connection");
  for (const auto& [name, value] : r.headers.Entries()) {
    if (IsHopByHopHeader(name)) continue;
    // The answer goes back without the node's header fields, so it must come
    // in the identity coding: the client's Accept-Encoding is not passed on.
    if (EqualFoldAscii(name, "Accept-Encoding")) continue;
    // Fields the client named in Connection belong to this hop only.
    bool named = false;
    size_t start = 0;
    while (start <= connection.size() && !named) {
      size_t comma = connection.find(',', start);
      if (comma == std::string::npos) comma = connection.size();
      std::string_view token = std::string_view(connection).substr(start, comma - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      named = !token.empty() && EqualFoldAscii(token, name);
      start = comma + 1;
    }
    if (!named) headers.Add(name, value);
  }
  // The server core has read the whole body (within the path's limit); it is
  // passed on as it is, without another copy.
  HttpClientResponse node = client.Do(r.method, target, headers, r.body);
  if (!node.ok()) {
    Logf("Blockchain sunucusuna erişilemiyor: {}", node.status.message());
    return HttpErrorResponse("Blockchain sunucusuna erişilemiyor", 503);
  }
  HttpResponse res;
  res.status = node.code;
  res.body = std::move(node.body);
  return res;
}

}  // namespace varnak
