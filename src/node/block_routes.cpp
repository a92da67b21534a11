/*
 * Translates the range protocol's HTTP requests into calls on the ledger and the chain
 * synchronisation, and their results back into JSON. Where a route takes input, its form is
 * checked first, so a malformed request gets a 4xx answer before the ledger is asked.
 */
#include "node/block_routes.h"

#include <charconv>

#include "node/block_protocol.h"

namespace varnak {
namespace {

HttpResponse Refuse(int status, std::string_view message) {
  return HttpJsonResponse(status, JsonStatus(std::string(message)));
}

// A height in decimal digits only, within int64.
bool ParseHeight(std::string_view text, int64_t* out) {
  // The largest int64 has 19 digits. A 19-digit value above it, such as 9999999999999999999,
  // passes here and is refused by from_chars as out of range.
  if (text.empty() || text.size() > 19) return false;
  // from_chars would take a leading minus, so "-5" has to be stopped here.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

HttpResponse ServeRange(Blockchain& bc, uint64_t rangeBytes, const HttpRequest& req) {
  int64_t from = 0;
  if (!ParseHeight(req.QueryValue("from"), &from)) return Refuse(400, "from must be a block height");
  BlockRangeSnapshot snap = bc.BlocksFrom(from, rangeBytes);
  const std::string prefix =
      "{\"from\":" + std::to_string(from) + ",\"tip\":" + std::to_string(snap.tipHeight) + ",\"blocks\":[";
  HttpResponse r = HttpJsonResponse(200, "");
  if (snap.file) {
    // The chain file's own bytes, written out from the file after the lock.
    auto body = std::make_shared<HttpFileBody>();
    body->prefix = prefix;
    body->file = snap.file->file;
    body->offset = snap.file->begin;
    body->length = snap.file->end - snap.file->begin;
    body->suffix = "]}";
    r.fileBody = std::move(body);
    return r;
  }
  // The blocks encoded, as many as fit (at least one).
  std::string out = prefix;
  for (size_t i = 0; i < snap.blocks.size(); ++i) {
    const std::string block = snap.blocks[i]->MarshalJSON();
    // The subtraction gives the bytes of blocks and commas so far, and the 1 is the next comma:
    // with rangeBytes 100 and 60 written, a block of 39 bytes fits and one of 40 ends the list.
    // The first block is exempt, so an oversized one cannot stall a peer.
    if (i > 0 && out.size() - prefix.size() + 1 + block.size() > rangeBytes) break;
    if (i > 0) out += ',';
    out += block;
  }
  out += "]}";
  r.body = std::move(out);
  return r;
}

}  // namespace

HttpResponse ServeBlockTip(Blockchain& bc, const HttpRequest&) {
  // One tip object supplies all three values, so they agree; Blocks is a count, hence a single
  // block means height 0.
  const auto tip = bc.Tip();
  return HttpJsonResponse(200, EncodePeerTip(tip->Blocks - 1, tip->LastHash, tip->Work));
}

HttpResponse ServeLocator(Blockchain& bc, const HttpRequest& req) {
  if (req.method != "POST") return Refuse(405, "POST a locator");
  std::vector<ChainMark> marks;
  if (req.bodyTooLarge) return Refuse(413, "locator too large");
  if (Status st = DecodeLocator(req.body, &marks); !st) return Refuse(400, st.message());
  return HttpJsonResponse(200, EncodeMark(bc.HighestShared(marks)));
}

HttpResponse ServeBlocks(Blockchain& bc, ChainSync& sync, const HttpRequest& req) {
  if (req.method == "GET") return ServeRange(bc, sync.RangeBytes(), req);
  if (req.method != "POST") return Refuse(405, "GET a range or POST blocks");
  if (req.bodyTooLarge) return Refuse(413, "too many blocks for one push");
  BlockRange range;
  if (Status st = DecodeBlockRange(req.body, &range); !st) return Refuse(400, st.message());
  // The instance header lets ReceivePush match the sender to a known peer and note which block it
  // holds.
  ChainSync::PushAnswer a = sync.ReceivePush(range, req.headers.Get(std::string(kInstanceHeader)));
  return HttpJsonResponse(a.code, std::move(a.body));
}

}  // namespace varnak
