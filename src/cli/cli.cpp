/*
 * Carries out one varnak-cli command per run: a query to a node's HTTP API, a transaction signed
 * locally and posted, or a task on local keys. RunCli parses the arguments, answers version and
 * help, finds the command in kCommands, checks the operand count and hands over to Run. Handlers
 * print their results to Context::out and report failures as an Outcome, whose message RunCli
 * writes to the error stream and whose code becomes the exit status. Sending commands share one
 * path: build the draft, load the key, ask the node about obvious refusals, sign, post. The sign
 * command takes the same path without a node and prints the body instead.
 */
#include "cli/cli.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_args.h"
#include "cli/tx_builder.h"
#include "core/amount.h"
#include "core/build_info.h"
#include "core/file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "ledger/checkpoint_key.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "ledger/h3.h"
#include "net/http_client.h"
#include "wallet/bip39.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_file.h"
#include "wallet/wallet_tool.h"

namespace varnak::cli {
namespace {

// A proof of work runs inside the "/mine" request; the node gives up writing
// the answer after 60 seconds, so waiting longer gains nothing.
constexpr std::chrono::seconds kMineTimeout{90};
// Default for NodeApi::Call; a bare "mine" is the one request that overrides it.
constexpr std::chrono::seconds kRequestTimeout{15};
// Answers larger than this are not read (the pool listing is the largest).
constexpr uint64_t kMaxAnswerBytes = 64ull << 20;

}  // namespace

// The outcome of a command: its exit status, and what it has to say on
// standard error when it failed.
struct Outcome {
  // Defaults to success, so a handler that ends with "return {}" reports exit status 0 and no
  // message.
  int code = EXIT_OK;
  // Written without the "varnak-cli: " prefix, which RunCli adds. It is printed only when code is
  // not EXIT_OK and the text is not empty.
  std::string message;
};

// What a command's handler is given.
struct Context {
  // A reference: the invocation must outlive the Context. RunCli keeps both on its stack until the
  // handler has returned.
  const CliInvocation& inv;
  std::FILE* out;
  std::FILE* err;
  const CliOptions& opt() const { return inv.options; }
  // The command's operands, after the command word(s).
  std::vector<std::string> args;
};

// ---------------------------------------------------------------------------
// The node API.

class NodeApi {
 public:
  // Fails on a URL the HTTP client cannot send to, or one that carries a
  // query: the routes are appended to it.
  static Status Open(const std::string& base, NodeApi* out) {
    // Open only parses the URL and contacts nobody, so a node that is down shows up at the first
    // Call, not here.
    HttpUrl url;
    if (Status st = ParseHttpUrl(base, &url); !st.ok()) return Status::Error("--node " + Quote(base) + ": " + st.message());
    if (url.target.find_first_of("?#") != std::string::npos)
      return Status::Error("--node " + Quote(base) + ": a node URL has no query");
    out->base_ = base;
    while (!out->base_.empty() && out->base_.back() == '/') out->base_.pop_back();
    return Status::Ok();
  }

  // path must begin with a slash, since base_ ends without one, and must already be fit for a URL:
  // it is appended as it stands, with no escaping. The result holds either a transport failure
  // (ok() is false) or an answer of whatever status, so callers check both.
  HttpClientResponse Call(std::string_view method, std::string_view path, std::string body = {},
                          bool withToken = false, std::chrono::milliseconds timeout = kRequestTimeout) const {
    HttpClientOptions o;
    o.timeout = timeout;
    o.maxBodyBytes = kMaxAnswerBytes;
    // No redirect is followed, so a request, with the token it may carry, goes to the node the
    // user named and not to a place an answer points to.
    o.maxRedirects = 0;
    HttpClientRequest r;
    r.method = std::string(method);
    r.url = base_ + std::string(path);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    if (withToken) {
      // The token stays in the environment; it is sent only to the mining routes.
      const char* token = std::getenv(NODE_TOKEN_ENV);
      // An unset or empty variable sends no header at all. The request still goes out and the node
      // decides; Mine adds a hint about the variable when the answer is 403.
      if (token != nullptr && *token != '\0') r.headers.Set(NODE_TOKEN_HEADER, token);
    }
    r.body = std::move(body);
    return HttpClient(o).Do(r);
  }

  const std::string& base() const { return base_; }

 private:
  // Free of trailing slashes once Open has succeeded. A NodeApi that was not opened has an empty
  // base and cannot be called usefully.
  std::string base_;
};

namespace {

// Shorthand for an Outcome with a reason. Callers that return an optional store it through their
// fail pointer and return nullopt.
Outcome Fail(int code, std::string message) { return Outcome{code, std::move(message)}; }

// Ends the output with a newline only when the text lacks one, so both one-line results and usage
// texts that already end in a newline come out without a blank line after them. An empty text
// prints a bare newline.
void Print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  if (text.empty() || text.back() != '\n') std::fputc('\n', f);
  std::fflush(f);
}

// The amount as "1.5 VARNAK".
std::string Varnak(int64_t units) { return FormatVARNAK(units) + " VARNAK"; }

// Cuts newlines, carriage returns and spaces at the end only; leading blanks and trailing tabs
// stay.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// For transport failures, where no HTTP answer exists. It gives exit status 3, which lets a script
// tell a node that is down from one that said no (status 1).
Outcome Unreachable(const NodeApi& api, const HttpClientResponse& r) {
  return Fail(EXIT_UNREACHABLE, "cannot reach the node at " + api.base() + ": " + r.status.message());
}

// Also used for an answer with a good status whose body is not JSON, so the reported number can be
// 200. The body is cut to 512 bytes before quoting; the quoted text can be longer because of
// escapes.
Outcome Refused(const HttpClientResponse& r) {
  std::string body = Trim(r.body);
  if (body.size() > 512) body = body.substr(0, 512) + "...";
  return Fail(EXIT_REFUSED, "the node answered " + std::to_string(r.code) + ": " + Quote(body));
}

// The answer's JSON value, or nullopt when it is not JSON.
std::optional<JsonValue> ParseAnswer(const HttpClientResponse& r) {
  JsonValue v;
  // The last argument allows text after the first JSON value, such as a trailing newline, instead
  // of rejecting the whole answer.
  if (!ParseJson(r.body, &v, true).ok()) return std::nullopt;
  return v;
}

// A text from the node as it may reach a terminal: unchanged when every
// character is printable, otherwise quoted with escapes, so no answer (a
// payload anyone may have written, say) can move the cursor or hide a line.
std::string Printable(const std::string& text) {
  // Relies on Quote adding exactly two quote marks and on each escape being longer than the
  // character it replaces. For abc the quoted form has 5 characters, 3 + 2, so the plain text is
  // returned; one escaped character makes it longer and the quoted form is returned.
  std::string quoted = Quote(text);
  return quoted.size() == text.size() + 2 ? text : quoted;
}

// A missing member and one of another type both give 0, so the caller cannot tell them from a real
// zero. A balance answer without "amount_units" therefore reads as an empty account.
int64_t IntOf(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.Find(key);
  return m != nullptr && m->type == JsonValue::Type::kInt ? m->integer : 0;
}
// Gives an empty string for a missing or non-string member. The value has been through Printable,
// so text with unprintable characters comes back quoted and will not equal the raw string in a
// comparison.
std::string TextOf(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.Find(key);
  return m != nullptr && m->type == JsonValue::Type::kString ? Printable(m->text) : std::string();
}
std::string ScalarText(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kBool: return v.boolean ? "true" : "false";
    case JsonValue::Type::kInt: return std::to_string(v.integer);
    case JsonValue::Type::kString: return Printable(v.text);
    // A number not held as an integer is shown from its stored text, so printing does not round
    // it.
    case JsonValue::Type::kNumber: return v.text;
    case JsonValue::Type::kNull: return "null";
    // Objects and arrays are not expanded; --json shows them in full.
    default: return "...";
  }
}

// Prints every member of an object as "key: value"; members named *_units
// (and the listed amount keys) also in VARNAK.
void PrintMembers(std::FILE* out, const JsonValue& v, std::initializer_list<std::string_view> amountKeys = {}) {
  std::string text;
  for (const auto& [k, m] : v.members) {
    text += Printable(k) + ": " + ScalarText(m);
    // The suffix is tested on the raw key, while the printed name goes through Printable. A value
    // is converted only if it is an integer; an amount of any other type is shown without the
    // VARNAK form.
    bool amount = k.ends_with("_units");
    for (auto a : amountKeys) amount = amount || k == a;
    if (amount && m.type == JsonValue::Type::kInt) text += " (" + Varnak(m.integer) + ")";
    text += "\n";
  }
  Print(out, text);
}

// GET of a read route: the answer with the expected status, or the outcome
// of a failure.
std::optional<JsonValue> Read(const Context& c, const NodeApi& api, std::string_view path, Outcome* fail,
                              std::initializer_list<int> accepted = {200}, int* code = nullptr) {
  // On failure *fail is filled and nullopt returned; on success *fail is left alone. Handlers can
  // therefore return their local Outcome directly when the result is empty.
  HttpClientResponse r = api.Call("GET", path);
  if (!r.ok()) {
    *fail = Unreachable(api, r);
    return std::nullopt;
  }
  bool expected = false;
  for (int a : accepted) expected = expected || r.code == a;
  // An unexpected status and an expected one with a body that is not JSON both leave v empty, and
  // both are reported through Refused.
  std::optional<JsonValue> v = expected ? ParseAnswer(r) : std::nullopt;
  if (!v) {
    *fail = Refused(r);
    return std::nullopt;
  }
  // Needed when more than one status is accepted: Lands tells an unclaimed cell (404) from an
  // owned one (200) by it.
  if (code != nullptr) *code = r.code;
  // In JSON mode the node's body is printed here, as received apart from trailing blanks. Handlers
  // must then print nothing of their own, or the output would no longer be a single JSON text;
  // that is why each of them tests opt().json after Read.
  if (c.opt().json) Print(c.out, Trim(r.body));
  return v;
}

// ---------------------------------------------------------------------------
// Keys.

struct SigningKey {
  PrivateKey key;
  // The name the transaction is sent under. For a wallet key it is the address derived from the
  // public key; for the oracle it is the fixed GAME_ORACLE_SENDER, whatever key signs.
  std::string sender;
};

// A key file takes precedence: when --key-file is given the mnemonic variable is not even read. On
// nullopt the reason is in *fail, with the usage status in every case.
std::optional<SigningKey> WalletKey(const CliOptions& o, Outcome* fail) {
  if (o.keyFile) {
    // Refused rather than ignored, since a user who gives --index with a key file would otherwise
    // sign from another address than the one expected.
    if (o.account || o.index) {
      *fail = Fail(EXIT_USAGE, "--account and --index choose addresses of the mnemonic's wallet; a key file holds one key");
      return std::nullopt;
    }
    Status st;
    std::optional<PrivateKey> key = LoadOwnerOnlyKeyFile(*o.keyFile, "cüzdan anahtar dosyası", &st);
    if (!key) {
      *fail = Fail(EXIT_USAGE, st.message());
      return std::nullopt;
    }
    return SigningKey{*key, AddressFromPublicKey(key->pub)};
  }
  const char* env = std::getenv(WALLET_MNEMONIC_ENV);
  std::string mnemonic = NormalizeMnemonic(env != nullptr ? env : "");
  // Overwrites the mnemonic on every return below. It holds a reference and is declared after the
  // string, so it is destroyed first, while the characters still exist. Keep that order.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{mnemonic};
  // An unset variable was turned into an empty text above, so unset and empty end in the same
  // message.
  if (mnemonic.empty()) {
    *fail = Fail(EXIT_USAGE, std::string("no wallet key: set ") + WALLET_MNEMONIC_ENV + " or give --key-file");
    return std::nullopt;
  }
  if (!ValidateMnemonic(mnemonic)) {
    *fail = Fail(EXIT_USAGE, std::string(WALLET_MNEMONIC_ENV) + " is not a valid BIP-39 mnemonic");
    return std::nullopt;
  }
  std::optional<HDWallet> w = NewHDWalletFromMnemonic(mnemonic, "");
  // Account and index default to 0. With --account 2 --index 5 the call is DerivePath(2, 0, 5),
  // the address m/44'/0'/2'/0/5 in the notation of the help text. A wallet that could not be made
  // and a path that could not be derived share one error.
  std::optional<DerivedKey> d = w ? w->DerivePath(o.account.value_or(0), 0, o.index.value_or(0)) : std::nullopt;
  if (!d) {
    *fail = Fail(EXIT_USAGE, "the wallet key could not be derived");
    return std::nullopt;
  }
  return SigningKey{d->privateKey, d->address};
}

// Does not fall back to the wallet key: a play reward without --oracle-key-file fails here, before
// anything is sent.
std::optional<SigningKey> OracleKey(const CliOptions& o, Outcome* fail) {
  if (!o.oracleKeyFile) {
    *fail = Fail(EXIT_USAGE, "play-reward signs with the game oracle's key: give --oracle-key-file");
    return std::nullopt;
  }
  Status st;
  std::optional<PrivateKey> key = LoadOwnerOnlyKeyFile(*o.oracleKeyFile, "oracle anahtar dosyası", &st);
  if (!key) {
    *fail = Fail(EXIT_USAGE, st.message());
    return std::nullopt;
  }
  return SigningKey{*key, std::string(GAME_ORACLE_SENDER)};
}

// ---------------------------------------------------------------------------
// The commands, one function each (a sending command's function builds its
// transaction); the command table after them names them.

// -- reads ------------------------------------------------------------------

Outcome Status_(const Context& c, const NodeApi& api) {
  // Named with an underscore because a function called Status would hide the Status type in this
  // namespace.
  Outcome fail;
  auto v = Read(c, api, "/status", &fail);
  if (!v) return fail;
  if (!c.opt().json) PrintMembers(c.out, *v);
  return {};
}

// Without an operand the address comes from the wallet key, so the command then needs the key file
// or the mnemonic; with an operand it needs no key.
Outcome Balance(const Context& c, const NodeApi& api) {
  std::string address;
  if (!c.args.empty()) {
    address = c.args[0];
    // The check comes before the request because the operand is put into the query string
    // unescaped.
    if (!IsValidAddress(address)) return Fail(EXIT_USAGE, Quote(address) + " is not an address");
  } else {
    Outcome fail;
    auto key = WalletKey(c.opt(), &fail);
    if (!key) return fail;
    address = key->sender;
  }
  Outcome fail;
  auto v = Read(c, api, "/amount?blockchain_address=" + address, &fail);
  if (!v) return fail;
  if (!c.opt().json) Print(c.out, address + ": " + Varnak(IntOf(*v, "amount_units")));
  return {};
}

// Reading args[0] is fine here because the table demands exactly one operand and RunCli has
// counted them. The same holds for the other handlers that index args without a test.
Outcome Latest(const Context& c, const NodeApi& api) {
  if (c.args[0] != "latest") return Fail(EXIT_USAGE, "block: only \"latest\" is known");
  Outcome fail;
  auto v = Read(c, api, "/block/latest", &fail);
  if (!v) return fail;
  if (!c.opt().json) Print(c.out, "height: " + std::to_string(IntOf(*v, "height")) + "\nhash: " + TextOf(*v, "hash"));
  return {};
}

Outcome Pool(const Context& c, const NodeApi& api) {
  Outcome fail;
  auto v = Read(c, api, "/transactions", &fail);
  if (!v) return fail;
  if (c.opt().json) return {};
  std::string text;
  const JsonValue* list = v->Find("transactions");
  if (list != nullptr) {
    for (const auto& t : list->items) {
      // Entries without a type are shown as sender, recipient, value and fee; type and payload are
      // added only when the node names a type.
      std::string type = TextOf(t, "type");
      text += TextOf(t, "sender_blockchain_address") + " -> " + TextOf(t, "recipient_blockchain_address") + "  " +
              Varnak(IntOf(t, "value")) + "  fee " + FormatVARNAK(IntOf(t, "fee")) +
              (type.empty() ? "" : "  " + type + " " + TextOf(t, "payload")) + "\n";
    }
  }
  // The count is the node's own "length" member, not the number of lines printed above.
  text += std::to_string(IntOf(*v, "length")) + " transaction(s) waiting";
  Print(c.out, text);
  return {};
}

Outcome Peers(const Context& c, const NodeApi& api) {
  Outcome fail;
  auto v = Read(c, api, "/peers", &fail);
  if (!v) return fail;
  if (c.opt().json) return {};
  std::string text;
  // This answer is an array at the top level, unlike the pool, land and item listings, so the
  // items are read from the value itself and counted here.
  for (const auto& p : v->items) text += ScalarText(p) + "\n";
  text += std::to_string(v->items.size()) + " active peer(s)";
  Print(c.out, text);
  return {};
}

Outcome Lands(const Context& c, const NodeApi& api) {
  const std::string& what = c.args[0];
  // One operand serves two queries. It is tried as a cell first, and the result of this test picks
  // both the query parameter and the way the answer is printed.
  const bool cell = IsValidH3Cell(what, H3_CLAIM_RESOLUTION);
  if (!cell && !IsValidAddress(what)) return Fail(EXIT_USAGE, Quote(what) + " is neither an address nor a resolution-9 H3 cell");
  Outcome fail;
  int code = 0;
  // 404 is accepted because an unclaimed cell is a normal result, not a failure. Its body must
  // still be JSON, or Read reports a refusal.
  auto v = Read(c, api, (cell ? "/land?h3=" : "/land?owner=") + what, &fail, {200, 404}, &code);
  if (!v) return fail;
  if (c.opt().json) return {};
  auto line = [](const JsonValue& l) {
    const JsonValue* capital = l.Find("capital");
    return TextOf(l, "h3") + "  " + TextOf(l, "owner") +
           (capital != nullptr && capital->boolean ? "  (capital)" : "") + "\n";
  };
  if (cell) {
    Print(c.out, code == 404 ? what + "  unclaimed" : line(*v));
    return {};
  }
  std::string text;
  if (const JsonValue* list = v->Find("lands"))
    for (const auto& l : list->items) text += line(l);
  text += std::to_string(IntOf(*v, "count")) + " plot(s)";
  Print(c.out, text);
  return {};
}

Outcome Items(const Context& c, const NodeApi& api) {
  const std::string& what = c.args[0];
  // An item id is 64 hex digits; anything else has to be an address, or the command stops before
  // contacting the node.
  const bool id = isHex64(what);
  if (!id && !IsValidAddress(what)) return Fail(EXIT_USAGE, Quote(what) + " is neither an address nor an item id");
  Outcome fail;
  auto v = Read(c, api, (id ? "/items?id=" : "/items?owner=") + what, &fail);
  if (!v) return fail;
  if (c.opt().json) return {};
  std::string text;
  if (const JsonValue* list = v->Find("items"))
    for (const auto& i : list->items)
      text += TextOf(i, "id") + "  " + TextOf(i, "kind") + "  owner " + TextOf(i, "owner") + "  minted by " +
              TextOf(i, "minter") + "\n";
  text += std::to_string(IntOf(*v, "count")) + " item(s)";
  Print(c.out, text);
  return {};
}

Outcome Economy(const Context& c, const NodeApi& api) {
  Outcome fail;
  auto v = Read(c, api, "/game/economy", &fail);
  if (!v) return fail;
  if (!c.opt().json) PrintMembers(c.out, *v);
  return {};
}

// The address (and, when asked for or in JSON, the public-key text that a
// node's -game-oracle-pubkey takes).
void PrintKey(const Context& c, const PrivateKey& key, const std::string& address, bool withPublicKey) {
  // JSON output carries the public key in every case; withPublicKey matters only for the plain
  // text form.
  if (c.opt().json) {
    JsonWriter w;
    w.BeginObject().Key("blockchain_address").String(address).Key("public_key").String(PublicKeyToString(key.pub));
    Print(c.out, w.EndObject().str());
  } else {
    Print(c.out, withPublicKey ? "address: " + address + "\npublic key: " + PublicKeyToString(key.pub) : address);
  }
}

Outcome Address(const Context& c) {
  Outcome fail;
  auto key = WalletKey(c.opt(), &fail);
  if (!key) return fail;
  PrintKey(c, key->key, key->sender, false);
  return {};
}

// Writes a fresh key into a file that did not exist, readable by its owner
// only; an existing file is never touched, so no key is lost by mistake.
Outcome KeyGenerate(const Context& c) {
  // args[1] exists because the table fixes this command at two operands.
  if (c.args[0] != "generate") return Fail(EXIT_USAGE, "key: only \"generate\" is known");
  const std::string& path = c.args[1];
  const PrivateKey key = GeneratePrivateKey();
  std::string text = PrivateKeyToString(key) + "\n";
  // Wipes the key's text on both the failing and the successful return, in the same way as in
  // WalletKey.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{text};
  // Written whole or not at all, and never over an existing file (a symbolic
  // link there counts as one).
  AtomicWriteOptions options;
  // Readable by the owner alone, as the --key-file and --oracle-key-file options expect of the
  // files they load.
  options.mode = 0600;
  options.noReplace = true;
  // If the write fails the new key is dropped and nothing is printed. The address appears only
  // after the file exists, so nobody is shown an address whose key was not saved.
  if (Status written = WriteFileAtomic(path, text, options); !written.ok()) {
    return Fail(EXIT_USAGE, "cannot create " + Quote(path) + ": " + written.message());
  }
  PrintKey(c, key, AddressFromPublicKey(key.pub), true);
  return {};
}

// The node's own wallet tool, word for word.
Outcome Wallet(const Context& c) { return Outcome{RunWalletTool(c.args[0], c.out, c.err), {}}; }

// -- transactions -----------------------------------------------------------

// Each sending command's transaction, from its operands (as many as its entry
// in the table allows) and the options.
using Operands = std::vector<std::string>;

// The builders below index their operands unchecked. That holds because RunCli, or Sign for an
// inner command, has already compared the count with the table: 2 to 2 for send, 1 to 1 for claim.
BuildResult SendTx(const Operands& a, const CliOptions& o) { return BuildPayment(a[0], a[1], o.fee.value_or("")); }
BuildResult ClaimTx(const Operands& a, const CliOptions& o) { return BuildLandClaim(a[0], o.fee.value_or("")); }
BuildResult TransferLandTx(const Operands& a, const CliOptions& o) {
  return BuildLandTransfer(a[0], a[1], o.fee.value_or(""));
}
BuildResult MintTx(const Operands& a, const CliOptions& o) { return BuildItemMint(a[0], o.fee.value_or("")); }
BuildResult TransferItemTx(const Operands& a, const CliOptions& o) {
  return BuildItemTransfer(a[0], a[1], o.fee.value_or(""));
}
// Passes the payload where the others pass the fee; Prepare has already rejected --fee for this
// command.
BuildResult PlayRewardTx(const Operands& a, const CliOptions& o) {
  return BuildPlayReward(a[0], a[1], o.payload.value_or(""));
}

// The draft of a sending command and the key that signs it.
struct Prepared {
  TxDraft draft;
  SigningKey key;
};

// Shared by the online and offline paths. Misplaced options are reported first, then bad operands,
// and the key is loaded last, so a mistyped amount fails without reading a key file or deriving a
// wallet.
std::optional<Prepared> Prepare(const Command& cmd, const Operands& a, const CliOptions& o, Outcome* fail) {
  if (o.fee && cmd.name == "play-reward") {
    *fail = Fail(EXIT_USAGE, "a play reward carries no fee");
    return std::nullopt;
  }
  if (o.payload && cmd.name != "play-reward") {
    *fail = Fail(EXIT_USAGE, "--payload belongs to play-reward; the other kinds build their own");
    return std::nullopt;
  }
  // Both ways into this function test sends() first, so the handler in use here is one that builds
  // a transaction.
  BuildResult b = cmd.handler.builds(a, o);
  // Operands the builder could not make sense of end with status 2; any other failure of the
  // builder counts as a refusal by the rules, status 1.
  if (!b.ok()) {
    *fail = Fail(b.kind == BuildResult::Kind::kUsage ? EXIT_USAGE : EXIT_REFUSED, "refused: " + b.message);
    return std::nullopt;
  }
  std::optional<SigningKey> key = cmd.name == "play-reward" ? OracleKey(o, fail) : WalletKey(o, fail);
  if (!key) return std::nullopt;
  return Prepared{std::move(b.draft), std::move(*key)};
}

// Taken from the payload rather than the operand, so the check against the node concerns the cell
// that will actually be signed. Empty when the payload does not parse.
std::string CellOf(const TxDraft& draft) { return parseLandPayload(draft.payload).value_or(""); }

// What the node's state says about the transaction before it is sent: the
// sender's confirmed balance, the cell's or the item's owner. The node has
// the last word (it also counts the pool); these catch the usual mistakes
// with a reason, which the node does not give.
Outcome CheckAgainstNode(const NodeApi& api, const Prepared& p) {
  const TxDraft& s = p.draft;
  // Differs from Read in two ways: it accepts any status, leaving the caller to look at code, and
  // it prints nothing, so these extra queries do not mix into the --json output of a send.
  auto get = [&](const std::string& path, Outcome* fail, int* code) -> std::optional<JsonValue> {
    HttpClientResponse r = api.Call("GET", path);
    if (!r.ok()) {
      *fail = Unreachable(api, r);
      return std::nullopt;
    }
    *code = r.code;
    std::optional<JsonValue> v = ParseAnswer(r);
    if (!v) *fail = Refused(r);
    return v;
  };
  Outcome fail;
  int code = 0;
  // A play reward is paid from the game pool and its sender is not an address, so there is no
  // owner or balance to look up.
  if (s.type == TX_TYPE_PLAY_REWARD) return {};
  if (s.type == TX_TYPE_CLAIM_HEX || s.type == TX_TYPE_TRANSFER_HEX) {
    const std::string cell = CellOf(s);
    auto v = get("/land?h3=" + cell, &fail, &code);
    if (!v) return fail;
    // Any status other than 200 counts as "no owner", which makes the cell unclaimed for the two
    // tests below.
    const std::string owner = code == 200 ? TextOf(*v, "owner") : "";
    if (s.type == TX_TYPE_CLAIM_HEX && !owner.empty())
      return Fail(EXIT_REFUSED, "refused: the cell " + cell + " already belongs to " + owner);
    if (s.type == TX_TYPE_TRANSFER_HEX) {
      // An unclaimed cell is caught here too, since an empty owner differs from the sender; the
      // message then says it is unclaimed.
      if (owner != p.key.sender)
        return Fail(EXIT_REFUSED, "refused: the cell " + cell + " does not belong to " + p.key.sender +
                                      (owner.empty() ? " (it is unclaimed)" : " (its owner is " + owner + ")"));
      const JsonValue* capital = v->Find("capital");
      if (capital != nullptr && capital->boolean)
        return Fail(EXIT_REFUSED, "refused: the cell " + cell + " is the capital of " + owner +
                                      "; a capital cannot be transferred");
    }
  }
  if (s.type == TX_TYPE_TRANSFER_ITEM) {
    const std::string id = parseItemTransferPayload(s.payload).value_or("");
    auto v = get("/items?id=" + id, &fail, &code);
    if (!v) return fail;
    const JsonValue* list = v->Find("items");
    // The query is by id, so the first entry is the item. A missing or empty list leaves the owner
    // empty, which fails the next test as "no such item".
    const std::string owner = list != nullptr && !list->items.empty() ? TextOf(list->items[0], "owner") : "";
    if (owner != p.key.sender)
      return Fail(EXIT_REFUSED, "refused: the item " + id + " does not belong to " + p.key.sender +
                                    (owner.empty() ? " (no such item)" : " (its owner is " + owner + ")"));
  }
  auto v = get("/amount?blockchain_address=" + p.key.sender, &fail, &code);
  if (!v) return fail;
  // Added in 128 bits because the sum can exceed int64_t: a value of 9223372036854775807 and a fee
  // of 1 need 9223372036854775808, which a 64-bit signed integer cannot hold.
  const __int128 needed = static_cast<__int128>(s.value) + s.fee;
  const int64_t balance = IntOf(*v, "amount_units");
  // Judged only on a 200 answer; with any other status the transaction goes on and the node
  // decides. A balance equal to the sum passes.
  if (code == 200 && balance < needed)
    return Fail(EXIT_REFUSED, "refused: " + p.key.sender + " holds " + Varnak(balance) + ", the transaction takes " +
                                  FormatVARNAK(s.value) + " + fee " + FormatVARNAK(s.fee) + " VARNAK");
  return {};
}

// The hash is computed from the signed request alone, so it is known without asking the node.
std::string HashOf(const TransactionRequest& r) { return r.Record()->HashStr(); }

// sign COMMAND ARGS (offline) or COMMAND ARGS (signed and posted).
Outcome SendTransaction(const Context& c, const NodeApi* api, const Command& cmd, const Operands& args) {
  // A null api means offline: no check against the node, no request, only the signed body on
  // standard output.
  Outcome fail;
  std::optional<Prepared> p = Prepare(cmd, args, c.opt(), &fail);
  if (!p) return fail;
  // Asked before signing, so a transaction the node's state already rules out is not signed at
  // all.
  if (api != nullptr) {
    if (Outcome o = CheckAgainstNode(*api, *p); o.code != EXIT_OK) return o;
  }
  std::optional<TransactionRequest> req = SignDraft(p->draft, p->key.key, p->key.sender);
  if (!req) return Fail(EXIT_USAGE, "the key cannot sign");
  const std::string body = req->MarshalJSON();
  const std::string hash = HashOf(*req);
  // Prints the very body that the online path would post to "/transactions".
  if (api == nullptr) {
    Print(c.out, body);
    return {};
  }
  HttpClientResponse r = api->Call("POST", "/transactions", body);
  if (!r.ok()) return Unreachable(*api, r);
  // Only 201 counts as accepted; even a 200 is treated as a refusal.
  if (r.code != 201) {
    // Keeps the exit status from Refused but replaces its message, so the answer is quoted whole
    // instead of being cut at 512 bytes.
    Outcome o = Refused(r);
    o.message = "the node refused the transaction (its log names the rule): answer " + std::to_string(r.code) +
                ": " + Quote(Trim(r.body));
    return o;
  }
  if (c.opt().json) {
    JsonWriter w;
    w.BeginObject().Key("message").String("success").Key("hash").String(hash).EndObject();
    Print(c.out, w.str());
  } else {
    std::string text = "accepted into the pool: transaction " + hash;
    // A minted item's id is the hash of the transaction that mints it, so it can be shown before
    // the item exists on the chain.
    if (p->draft.type == TX_TYPE_MINT_ITEM) text += "\nitem id (once mined): " + hash;
    Print(c.out, text);
  }
  return {};
}

// Declared ahead because Sign needs the lookup while the table it searches holds Sign itself, and
// so has to come later.
const Command* FindCommand(std::string_view name);
std::string CommandUsage(const Command& c);

Outcome Sign(const Context& c) {
  const Command* inner = FindCommand(c.args[0]);
  // Also stops "sign sign ...", since sign is not a sending command.
  if (inner == nullptr || !inner->sends())
    return Fail(EXIT_USAGE, "sign: " + Quote(c.args[0]) + " is not a sending command");
  Operands rest(c.args.begin() + 1, c.args.end());
  // RunCli has checked only sign's own limits, 1 to 64, so the inner command's count is checked
  // here. "sign send TO" leaves one operand where send takes two, and ends with send's usage text.
  if (rest.size() < inner->minArgs || rest.size() > inner->maxArgs) return Fail(EXIT_USAGE, CommandUsage(*inner));
  return SendTransaction(c, nullptr, *inner, rest);
}

// -- mining -----------------------------------------------------------------

Outcome Mine(const Context& c, const NodeApi& api) {
  // No operand means mining one block; the empty string stands for that case in the rest of the
  // function.
  const std::string what = c.args.empty() ? "" : c.args[0];
  std::string path;
  if (what.empty()) path = "/mine";
  else if (what == "start" || what == "stop" || what == "status") path = "/mine/" + what;
  else return Fail(EXIT_USAGE, "mine: " + Quote(what) + " is not start, stop or status");
  // The one call that sends the node's token. Mining a block gets 90 seconds because the proof of
  // work runs inside the request; the three switches answer at once and keep the 15 second
  // default.
  HttpClientResponse r =
      api.Call("POST", path, {}, true, what.empty() ? std::chrono::milliseconds(kMineTimeout) : kRequestTimeout);
  if (!r.ok()) return Unreachable(api, r);
  std::optional<JsonValue> v = r.code == 200 ? ParseAnswer(r) : std::nullopt;
  if (!v) {
    Outcome o = Refused(r);
    if (r.code == 403) o.message += " (the mining routes need the node's token in " + std::string(NODE_TOKEN_ENV) + ")";
    return o;
  }
  // Handled before the "message" test below, which applies to the routes that report success or
  // failure that way.
  if (what == "status") {
    if (c.opt().json) Print(c.out, Trim(r.body));
    else PrintMembers(c.out, *v, {"reward_by_me"});
    return {};
  }
  // A 200 answer alone does not mean success; the "message" member decides. In JSON mode the body
  // is printed in both cases, so a script gets the answer as well as exit status 1.
  const bool success = TextOf(*v, "message") == "success";
  if (c.opt().json) Print(c.out, Trim(r.body));
  if (!success) return Fail(EXIT_REFUSED, "the node found no block to append (answer " + Quote(Trim(r.body)) + ")");
  if (!c.opt().json)
    Print(c.out, what.empty() ? "mined a block" : what == "start" ? "continuous mining on" : "continuous mining off");
  return {};
}

// ---------------------------------------------------------------------------
// The command table: every command once, in the order help lists it, with its
// operands as help shows them, its summary, how many operands it takes and
// the function that carries it out.

const Command kCommands[] = {
    {"status", "", "the node's height, difficulty, pool, peers and mining switch", 0, 0, Status_},
    {"balance", "[ADDRESS]", "confirmed balance of ADDRESS (default: the wallet's address)", 0, 1, Balance},
    {"block", "latest", "height and hash of the newest block", 1, 1, Latest},
    {"pool", "", "transactions waiting for a block", 0, 0, Pool},
    {"peers", "", "the node's active peers", 0, 0, Peers},
    {"lands", "OWNER|CELL", "the land plots of an address, or the owner of one H3 cell", 1, 1, Lands},
    {"items", "OWNER|ID", "the items of an address, or one item by its id", 1, 1, Items},
    {"economy", "", "the game pool, fork heights and fees", 0, 0, Economy},
    {"send", "TO AMOUNT [--fee AMOUNT]", "pay AMOUNT VARNAK to TO", 2, 2, SendTx},
    {"claim", "CELL [--fee AMOUNT]", "claim the H3 cell (resolution 9) for 1 VARNAK, burnt", 1, 1, ClaimTx},
    {"transfer-land", "CELL TO [--fee AMOUNT]", "give an owned cell (not the capital) to TO", 2, 2, TransferLandTx},
    {"mint", "KIND [--fee AMOUNT]", "mint an item of KIND (a-z, 0-9, _; up to 32) for 0.25 VARNAK, burnt", 1, 1,
     MintTx},
    {"transfer-item", "ID TO [--fee AMOUNT]", "give an owned item to TO", 2, 2, TransferItemTx},
    {"play-reward", "TO AMOUNT [--payload TEXT] --oracle-key-file FILE",
     "pay a player AMOUNT VARNAK from the game pool, signed with the oracle's key", 2, 2, PlayRewardTx},
    {"sign", "COMMAND ARGS...", "sign a send, claim, transfer-land, mint, transfer-item or play-reward "
                                "and print the request body without contacting a node", 1, 64, Sign},
    {"address", "", "the address of the configured wallet key (with --json also its public key)", 0, 0, Address},
    {"key", "generate FILE", "a new private key in a new owner-only FILE (for --key-file or --oracle-key-file); "
                             "prints its public key and address", 2, 2, KeyGenerate},
    {"wallet", "generate|inspect", "a new mnemonic, or the address of VARNAK_WALLET_MNEMONIC", 1, 1, Wallet},
    {"mine", "[start|stop|status]", "mine one block, or switch and watch continuous mining (VARNAK_NODE_TOKEN)",
     0, 1, Mine},
};

// Exact match, no abbreviations. The pointer refers to the static table and stays valid for the
// whole run; nullptr means the name is unknown.
const Command* FindCommand(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::string GeneralUsage() {
  std::string s =
      "usage: varnak-cli [options] COMMAND [ARGS]\n"
      "\n"
      "commands:\n";
  // The command list comes from the table, so a new entry appears in help by itself. The options
  // text below is written by hand and has to be kept in step with the argument parser.
  for (const auto& c : kCommands) {
    std::string line = "  " + std::string(c.name) + (c.usage.empty() ? "" : " " + std::string(c.usage));
    s += line + "\n      " + std::string(c.summary) + "\n";
  }
  s +=
      "\n"
      "options:\n"
      "  --node URL              node API (default " + std::string(DEFAULT_NODE_URL) + ")\n"
      "  --json                  answers as JSON, for scripts\n"
      "  --key-file FILE         wallet private key (hex) in an owner-only file, instead of the mnemonic\n"
      "  --account N, --index N  address m/44'/0'/N'/0/I of the mnemonic's wallet (default 0, 0)\n"
      "  --oracle-key-file FILE  game oracle private key (hex) in an owner-only file\n"
      "  --fee AMOUNT            fee in VARNAK (default 0)\n"
      "  --payload TEXT          payload of a play reward\n"
      "  --help                  this text, or a command's own with COMMAND --help\n"
      "  --version               the version and the commit it was built from\n"
      "\n"
      "environment: VARNAK_WALLET_MNEMONIC (the wallet), VARNAK_NODE_TOKEN (the mining routes)\n"
      "exit status: 0 done, 1 refused (by the node or by its rules), 2 usage, 3 node unreachable\n";
  return s;
}

// Serves both COMMAND --help and the wrong-count errors, where it follows the reason.
std::string CommandUsage(const Command& c) {
  return "usage: varnak-cli [options] " + std::string(c.name) + (c.usage.empty() ? "" : " " + std::string(c.usage)) +
         "\n  " + std::string(c.summary) + "\n(varnak-cli --help lists the options)\n";
}

// Runs the command's handler, its operands already counted.
Outcome Run(const Context& c, const Command& cmd) {
  // Local commands run before the node URL is looked at, so a bad --node does not stop address,
  // key, wallet or sign.
  if (cmd.handler.local != nullptr) return cmd.handler.local(c);
  NodeApi api;
  if (Status st = NodeApi::Open(c.opt().nodeUrl, &api); !st.ok()) return Fail(EXIT_USAGE, st.message());
  if (cmd.sends()) return SendTransaction(c, &api, cmd, c.args);
  return cmd.handler.onNode(c, api);
}

}  // namespace

// A view of the static table, valid for the life of the program; callers need not copy it.
std::span<const Command> Commands() { return kCommands; }

int RunCli(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  CliInvocation inv;
  if (Status st = ParseCliArgs(argc, argv, &inv); !st.ok()) {
    Print(err, "varnak-cli: " + st.message() + "\n\n" + GeneralUsage());
    return EXIT_USAGE;
  }
  // Tested ahead of help and of the command itself, so --version wins over anything else on a
  // well-formed command line.
  if (inv.options.version) {
    Print(out, VersionLine("varnak-cli") + "\n");
    return EXIT_OK;
  }
  // Help that was asked for, by --help or the word help alone, goes to standard output with status
  // 0. A call with no words and no --help gets the same text on the error stream with status 2.
  if (inv.words.empty() || (inv.words[0] == "help" && inv.words.size() == 1)) {
    Print(inv.options.help || !inv.words.empty() ? out : err, GeneralUsage());
    return inv.options.help || !inv.words.empty() ? EXIT_OK : EXIT_USAGE;
  }
  const bool helpWord = inv.words[0] == "help";
  // With "help send" the command is the second word. It exists, because a lone "help" has returned
  // above.
  const Command* cmd = FindCommand(inv.words[helpWord ? 1 : 0]);
  if (cmd == nullptr) {
    Print(err, "varnak-cli: unknown command " + Quote(inv.words[helpWord ? 1 : 0]) + "\n\n" + GeneralUsage());
    return EXIT_USAGE;
  }
  if (helpWord || inv.options.help) {
    // "sign send --help" shows the inner command's text.
    const Command* shown = cmd;
    // Applies to "sign send --help" but not to "help sign send", which shows the text of sign. An
    // unknown or non-sending inner word also leaves sign's own text.
    if (cmd->name == "sign" && inv.words.size() > 1 && !helpWord) {
      if (const Command* inner = FindCommand(inv.words[1]); inner != nullptr && inner->sends()) shown = inner;
    }
    Print(out, CommandUsage(*shown));
    return EXIT_OK;
  }
  // The operands are the words after the command. Help was answered before this point, so "send
  // --help" works without operands and does not fail the count below.
  Context c{inv, out, err, std::vector<std::string>(inv.words.begin() + 1, inv.words.end())};
  if (c.args.size() < cmd->minArgs || c.args.size() > cmd->maxArgs) {
    Print(err, "varnak-cli: " + std::string(cmd->name) + ": wrong number of arguments\n" + CommandUsage(*cmd));
    return EXIT_USAGE;
  }
  Outcome o = Run(c, *cmd);
  // The wallet tool writes to the error stream itself and returns an Outcome without a message, so
  // a failure with an empty message prints nothing more.
  if (o.code != EXIT_OK && !o.message.empty()) Print(err, "varnak-cli: " + o.message);
  return o.code;
}

}  // namespace varnak::cli
