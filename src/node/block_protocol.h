// The range protocol between nodes: a chain is exchanged a bounded range of
// blocks at a time, never whole. Its routes (on the node API):
//   GET  /blocks/tip      the tip: {"height":H,"hash":"<hex>","work":"<decimal>"}
//   POST /blocks/locator  {"locator":[{"height":h,"hash":"<hex>"},...]} (at
//                         most kLocatorMax marks): the highest mark the answering
//                         node holds, {"height":h,"hash":"<hex>"}, height -1 for none
//   GET  /blocks?from=H   {"from":H,"tip":T,"blocks":[...]}: the blocks from
//                         height H on, in their canonical bytes, about
//                         kBlockRangeBytes of them (at least one while H <= T)
//   POST /blocks          {"from":F,"blocks":[...]}: blocks pushed by a peer,
//                         the first one following the receiver's block F-1
// A node that does not know them answers 404; it is then spoken to with the
// whole-chain routes ("/chain", "/submit", "/consensus").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "ledger/blockchain.h"
#include "net/http_message.h"

namespace varnak {

// About this many bytes of blocks go in one range answer or push.
inline constexpr uint64_t kBlockRangeBytes = 4ull << 20;
// The body limit of a push (BLOCK_PUSH_BODY_LIMIT, 16 MiB): a range of
// blocks stays far below it.
inline constexpr uint64_t kBlockPushBodyLimit = BLOCK_PUSH_BODY_LIMIT;
inline constexpr size_t kLocatorMax = 64;
// A push whose first block lies this many blocks or more below the
// receiver's tip is answered 409: the sender asks it to pull instead.
inline constexpr int64_t kPushForkDepthMax = 100;

// Every answer of the node API carries the node's instance id, a random
// text drawn when the node's chain synchronisation is made; its requests
// carry it too. A peer address that answers with our own id is this node.
inline constexpr std::string_view kInstanceHeader = "X-Varnak-Instance";
// 32 random hexadecimal digits.
std::string NewInstanceId();

struct PeerTip {
  int64_t height = -1;
  std::string hash;
  BigInt work;
};

// A range of blocks as a peer sent it.
struct BlockRange {
  int64_t from = -1;
  int64_t tip = -1;  // -1 when the body did not say
  ChainList blocks;
};

std::string EncodeMark(const ChainMark& m);
Status DecodeMark(std::string_view body, ChainMark* out);
std::string EncodeLocator(const std::vector<ChainMark>& marks);
Status DecodeLocator(std::string_view body, std::vector<ChainMark>* out);
std::string EncodePeerTip(int64_t height, std::string_view hash, std::string_view work);
Status DecodePeerTip(std::string_view body, PeerTip* out);
// {"from":F,"blocks":[...]} of the given blocks.
std::string EncodeBlockPush(int64_t from, std::span<const BlockPtr> blocks);
// With an arena (owned by the calling thread), the blocks are made there.
Status DecodeBlockRange(std::string_view body, BlockRange* out, BulkArena* arena = nullptr);

}  // namespace varnak
