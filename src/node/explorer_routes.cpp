/*
 * Answers read-only queries about addresses, land cells, blocks and transactions as JSON.
 * ServeExplorer matches the path, then checks the method and hands the path segment to one
 * handler. Each handler takes the tip once and reads all chain data through that tip's view, so
 * heights, hashes and confirmations in one answer agree. Where the pool is needed it is read
 * before the tip, and PendingOf then drops what the chain already holds. WriteTxEntry gives
 * confirmed and pending transactions the same shape on all routes.
 */
#include "node/explorer_routes.h"

#include <charconv>
#include <string_view>

#include "core/amount.h"
#include "core/hex.h"
#include "core/json_writer.h"
#include "crypto/keys.h"
#include "ledger/game.h"
#include "ledger/h3.h"

namespace varnak {
namespace {

using Place = AddressIndex::Place;

HttpResponse ExplorerError(int status, std::string_view message) {
  return HttpJsonResponse(status, JsonStatus(message));
}

// Only decimal digits, no sign, within the type.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  // 19 digits are enough for the largest int64_t. A shorter text can still overflow a smaller
  // type: "4294967296" as uint32_t makes from_chars report a range error, and the result is
  // nullopt.
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// 64 hexadecimal digits, either case.
std::optional<Hash32> ParseHash32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = HexDecode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash32 h;
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

// A history cursor: "<height>.<index>", the place of the last transaction
// of the page before.
std::optional<Place> ParseCursor(std::string_view text) {
  // The split is at the first dot, so "12.3.4" leaves "3.4" as the index, which ParseDecimal
  // refuses, as it does the empty half of "12.".
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto height = ParseDecimal<uint32_t>(text.substr(0, dot));
  auto index = ParseDecimal<uint32_t>(text.substr(dot + 1));
  if (!height || !index) return std::nullopt;
  return Place{*height, *index};
}

// The inverse of ParseCursor: height 120, index 3 is written "120.3" and reads back as the same
// place.
std::string CursorText(const Place& p) { return std::to_string(p.height) + "." + std::to_string(p.index); }

// One transaction: its own fields, where it stands (block or pool), and, for
// a history, which way it went for the address.
void WriteTxEntry(JsonWriter& w, const Transaction& t, const Hash32& hash, const AddressIndex::View* view,
                  const std::optional<Place>& place, std::string_view address) {
  w.BeginObject().Key("hash").String(HashText(hash));
  if (place) {
    // view is dereferenced only here, so it must not be null when place is set. The tip's own
    // block counts as one confirmation: with 10 blocks, height 9 has 1 and height 0 has 10.
    const BlockPtr block = view->BlockAt(place->height);
    w.Key("status").String("confirmed")
        .Key("block_height").Int(place->height)
        .Key("block_hash").String(HashText(view->BlockHash(place->height)))
        .Key("block_timestamp").Int(block->Timestamp())
        .Key("index").Int(place->index)
        .Key("confirmations").Int(view->Blocks() - place->height)
        .Key("cursor").String(CursorText(*place));
  } else {
    w.Key("status").String("pending")
        .Key("block_height").Null()
        .Key("block_hash").Null()
        .Key("block_timestamp").Null()
        .Key("confirmations").Int(0);
  }
  // An empty address means there is no point of view to take, as for land, block and
  // single-transaction answers, and the field is left out.
  if (!address.empty()) {
    const bool out = t.Sender() == address;
    const bool in = t.Recipient() == address;
    w.Key("direction").String(out && in ? "self" : out ? "out" : in ? "in" : "other");
  }
  w.Key("type").String(t.TxType().empty() ? "payment" : t.TxType())
      .Key("sender").String(t.Sender())
      .Key("recipient").String(t.Recipient())
      .Key("value").Int(t.Value())
      .Key("amount").String(FormatVARNAK(t.Value()))
      .Key("fee").Int(t.Fee())
      .Key("fee_amount").String(FormatVARNAK(t.Fee()))
      .Key("timestamp").Int(t.Timestamp())
      .Key("payload").String(t.Payload())
      .EndObject();
}

// The pool's transactions for which keep(t) holds and that the view's chain
// does not hold yet (the pool is read before the tip, so a transaction mined
// in between is found in the chain and left out here), at most limit.
template <typename Keep>
std::vector<std::pair<TransactionPtr, Hash32>> PendingOf(const std::vector<TransactionPtr>& pool,
                                                         const AddressIndex::View& view, Keep keep, size_t limit) {
  std::vector<std::pair<TransactionPtr, Hash32>> out;
  for (const auto& t : pool) {
    // Tested before each candidate, so the scan ends as soon as limit entries are held. keep runs
    // ahead of Hash(), so transactions it refuses are not hashed here.
    if (out.size() == limit) break;
    if (!keep(*t)) continue;
    const Hash32 h = t->Hash();
    if (!view.Find(h)) out.emplace_back(t, h);
  }
  return out;
}

// An absent pool counts as an empty one, so callers can loop over the result without a null check.
std::vector<TransactionPtr> PoolCopy(Blockchain& bc) {
  auto pool = bc.TransactionPool();
  return pool ? std::move(*pool) : std::vector<TransactionPtr>{};
}

// "/address/<a>/transactions" and "/land/<cell>/transactions".
HttpResponse HandleHistory(Blockchain& bc, const HttpRequest& req, std::string_view subject, bool land) {
  std::string cell;
  if (land) {
    cell = std::string(subject);
    if (!IsValidH3Cell(cell, H3_CLAIM_RESOLUTION)) return ExplorerError(400, "invalid h3 cell");
  } else if (!IsValidAddress(subject)) {
    return ExplorerError(400, "invalid address");
  }
  size_t limit = DEFAULT_HISTORY_PAGE;
  // A missing or empty limit gives the default page. Zero is refused, while a large number is cut
  // down: 500 becomes 100. The minimum is taken in 64 bits, before the cast to size_t.
  if (const std::string text = req.QueryValue("limit"); !text.empty()) {
    auto n = ParseDecimal<uint64_t>(text);
    if (!n || *n == 0) return ExplorerError(400, "invalid limit");
    limit = static_cast<size_t>(std::min<uint64_t>(*n, MAX_HISTORY_PAGE));
  }
  std::optional<Place> before;
  if (const std::string text = req.QueryValue("before"); !text.empty()) {
    before = ParseCursor(text);
    if (!before) return ExplorerError(400, "invalid cursor");
  }

  // The pool first, then the tip: see PendingOf.
  const std::vector<TransactionPtr> pool = before ? std::vector<TransactionPtr>{} : PoolCopy(bc);
  // view refers into the object tip points to, so tip must stay in scope until the answer is
  // written.
  const auto tip = bc.Tip();
  const AddressIndex::View& view = *tip->Addresses;
  const std::string key = land ? AddressIndex::LandKey(cell) : std::string(subject);
  bool more = false;
  // more reports whether the history goes on past this page; it alone decides, with a non-empty
  // page, whether a next cursor is given.
  const std::vector<Place> places = view.History(key, before, limit, &more);

  JsonWriter w;
  w.BeginObject();
  if (land) {
    w.Key("h3").String(cell);
  } else {
    w.Key("address").String(subject);
  }
  w.Key("height").Int(view.Blocks() - 1).Key("transactions").BeginArray();
  const std::string_view direction = land ? std::string_view() : subject;
  for (const Place& p : places) {
    const Transaction& t = *view.TxAt(p);
    WriteTxEntry(w, t, t.Hash(), &view, p, direction);
  }
  w.EndArray().Key("pending").BeginArray();
  // With a before cursor the pool was left empty above, so pending transactions appear on the
  // first page only and are not repeated on later ones.
  const auto pending = PendingOf(
      pool, view,
      [&](const Transaction& t) {
        if (!land) return t.Sender() == subject || t.Recipient() == subject;
        // A pending transaction concerns the cell only if it is a claim or a transfer whose
        // payload parses to that same cell; a payload that does not parse is passed over.
        if (t.TxType() != TX_TYPE_CLAIM_HEX && t.TxType() != TX_TYPE_TRANSFER_HEX) return false;
        auto named = parseLandPayload(t.Payload());
        return named && *named == cell;
      },
      MAX_HISTORY_PAGE);
  for (const auto& [t, h] : pending) WriteTxEntry(w, *t, h, &view, std::nullopt, direction);
  w.EndArray().Key("next");
  // A page ending at height 120, index 3 gives "120.3", which the client sends back as before.
  // Null tells it to stop.
  if (more && !places.empty()) {
    w.String(CursorText(places.back()));
  } else {
    w.Null();
  }
  w.EndObject();
  return HttpJsonResponse(200, w.Take() + "\n");
}

HttpResponse HandleBlock(Blockchain& bc, std::string_view which) {
  const auto tip = bc.Tip();
  const AddressIndex::View& view = *tip->Addresses;
  std::optional<int64_t> height;
  // Length alone tells the two forms apart: a height has at most 19 digits, so a text of 64
  // characters can only be meant as a hash.
  if (which.size() == 64) {
    auto hash = ParseHash32(which);
    if (!hash) return ExplorerError(400, "invalid block hash");
    height = view.HeightOf(*hash);
  } else {
    auto n = ParseDecimal<int64_t>(which);
    if (!n) return ExplorerError(400, "invalid block height or hash");
    // ParseDecimal admits no sign, so only the upper end needs a test. With 10 blocks, 9 is found,
    // while 10 leaves height unset and is answered 404, like an unknown hash.
    if (*n < view.Blocks()) height = *n;
  }
  if (!height) return ExplorerError(404, "block not found");
  const BlockPtr block = view.BlockAt(*height);
  const auto& txs = block->Transactions();
  JsonWriter w;
  w.BeginObject()
      .Key("height").Int(*height)
      .Key("hash").String(HashText(view.BlockHash(*height)))
      .Key("previous_hash").String(HashText(block->PreviousHash()))
      .Key("timestamp").Int(block->Timestamp())
      .Key("nonce").Int(block->Nonce())
      .Key("difficulty").Int(block->Difficulty())
      .Key("mining_time").Int(block->MiningTime())
      .Key("confirmations").Int(view.Blocks() - *height)
      .Key("transaction_count").Int(static_cast<int64_t>(txs.size()))
      .Key("transactions").BeginArray();
  // transaction_count above is the full number, while the list is capped: a block of 1500 lists
  // the first 1000 and sets truncated.
  const size_t shown = std::min(txs.size(), MAX_BLOCK_TXS);
  for (size_t i = 0; i < shown; ++i) {
    WriteTxEntry(w, *txs[i], txs[i]->Hash(), &view, Place{static_cast<uint32_t>(*height), static_cast<uint32_t>(i)},
                 {});
  }
  w.EndArray().Key("truncated").Bool(shown < txs.size()).EndObject();
  return HttpJsonResponse(200, w.Take() + "\n");
}

HttpResponse HandleTx(Blockchain& bc, std::string_view which) {
  auto hash = ParseHash32(which);
  if (!hash) return ExplorerError(400, "invalid transaction hash");
  // The pool must be read before the tip. The other way round, a transaction mined between the two
  // reads could be missing from both and be answered 404.
  const std::vector<TransactionPtr> pool = PoolCopy(bc);
  const auto tip = bc.Tip();
  const AddressIndex::View& view = *tip->Addresses;
  JsonWriter w;
  if (auto place = view.Find(*hash)) {
    WriteTxEntry(w, *view.TxAt(*place), *hash, &view, place, {});
    return HttpJsonResponse(200, w.Take() + "\n");
  }
  // One match is enough, so the limit of 1 ends the scan there.
  const auto pending = PendingOf(pool, view, [&](const Transaction& t) { return t.Hash() == *hash; }, 1);
  if (pending.empty()) return ExplorerError(404, "transaction not found");
  WriteTxEntry(w, *pending.front().first, *hash, &view, std::nullopt, {});
  return HttpJsonResponse(200, w.Take() + "\n");
}

// The rest of the path after prefix up to the next "/", and what follows.
bool SplitSegment(std::string_view path, std::string_view prefix, std::string_view* segment,
                  std::string_view* rest) {
  // On a mismatch both outputs keep their earlier values. A path shorter than prefix simply
  // compares unequal.
  if (path.substr(0, prefix.size()) != prefix) return false;
  path.remove_prefix(prefix.size());
  // "/address/abc/transactions" with prefix "/address/" gives segment "abc" and rest
  // "/transactions". Without a further slash the segment takes everything left; it may be empty,
  // and the handlers then answer 400.
  const size_t slash = path.find('/');
  *segment = path.substr(0, slash);
  *rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  return true;
}

}  // namespace

std::optional<HttpResponse> ServeExplorer(Blockchain& bc, const HttpRequest& req) {
  const std::string_view path = req.path;
  // Both are views into req.path, so they hold only as long as req does. Each attempt below may
  // overwrite them, but the prefixes exclude one another, so the branch taken sees its own values.
  std::string_view segment, rest;
  enum class Route { kAddress, kLand, kBlock, kTx } route;
  if (SplitSegment(path, "/address/", &segment, &rest) && rest == "/transactions") {
    route = Route::kAddress;
  } else if (SplitSegment(path, "/land/", &segment, &rest) && rest == "/transactions") {
    route = Route::kLand;
  } else if (SplitSegment(path, "/block/", &segment, &rest) && rest.empty() && segment != "latest") {
    route = Route::kBlock;
  } else if (SplitSegment(path, "/tx/", &segment, &rest) && rest.empty()) {
    route = Route::kTx;
  } else {
    // nullopt lets the caller try its exact routes, which is how "/block/latest" gets there.
    return std::nullopt;
  }
  // Checked only after the path has matched, so a POST to a path of some other route is not
  // answered 405 here.
  if (req.method != "GET" && req.method != "HEAD") return ExplorerError(405, "method not allowed");
  switch (route) {
    case Route::kAddress: return HandleHistory(bc, req, segment, false);
    case Route::kLand: return HandleHistory(bc, req, segment, true);
    case Route::kBlock: return HandleBlock(bc, segment);
    case Route::kTx: return HandleTx(bc, segment);
  }
  return std::nullopt;
}

}  // namespace varnak
