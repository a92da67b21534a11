#include "node/block_protocol.h"

#include <openssl/rand.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/hex.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "ledger/chain_file.h"

namespace varnak {
namespace {

bool ParseHash(std::string_view text, Hash32* out) {
  if (text.size() != 64) return false;
  const auto bytes = HexDecode(text);
  if (!bytes || bytes->size() != out->size()) return false;
  std::copy(bytes->begin(), bytes->end(), out->begin());
  return true;
}

// One {"height":h,"hash":"<hex>"} object at the cursor.
Status ReadMark(JsonCursor& c, ChainMark* out) {
  std::string hash;
  bool hasHeight = false;
  bool hasHash = false;
  if (Status st = FieldReader("mark").Int("height", &out->height, &hasHeight).String("hash", &hash, &hasHash).Read(c);
      !st) {
    return st;
  }
  if (!hasHeight || out->height < -1) return Status::Error("mark: height missing or below -1");
  if (out->height == -1) {
    out->hash = Hash32{};
    return Status::Ok();
  }
  if (!hasHash || !ParseHash(hash, &out->hash)) return Status::Error("mark: hash is not 64 hexadecimal digits");
  return Status::Ok();
}

void WriteMark(JsonWriter& w, const ChainMark& m) {
  w.BeginObject().Key("height").Int(m.height).Key("hash").String(m.height < 0 ? "" : HashText(m.hash)).EndObject();
}

}  // namespace

std::string NewInstanceId() {
  uint8_t bytes[16] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without the generator the clock and a counter still tell two
    // instances apart.
    static std::atomic<uint64_t> counter{0};
    const uint64_t a = static_cast<uint64_t>(NowNanos());
    const uint64_t b = counter.fetch_add(1) ^ static_cast<uint64_t>(::getpid());
    std::memcpy(bytes, &a, 8);
    std::memcpy(bytes + 8, &b, 8);
  }
  return HexEncode(bytes, sizeof bytes);
}

std::string EncodeMark(const ChainMark& m) {
  JsonWriter w;
  WriteMark(w, m);
  return w.Take();
}

Status DecodeMark(std::string_view body, ChainMark* out) {
  return DecodeJson(body, true, [&](JsonCursor& c) { return ReadMark(c, out); });
}

std::string EncodeLocator(const std::vector<ChainMark>& marks) {
  JsonWriter w;
  w.BeginObject().Key("locator").BeginArray();
  for (const ChainMark& m : marks) WriteMark(w, m);
  w.EndArray().EndObject();
  return w.Take();
}

Status DecodeLocator(std::string_view body, std::vector<ChainMark>* out) {
  out->clear();
  bool present = false;
  Status st = DecodeJson(body, true, [&](JsonCursor& c) {
    return FieldReader("locator")
        .Stream("locator",
                [&](JsonCursor& list) -> Status {
                  present = true;
                  if (list.Peek() != '[') return Status::Error("locator: not a list");
                  return list.ReadArray([&]() -> Status {
                    if (out->size() >= kLocatorMax) return Status::Error("locator: too many marks");
                    ChainMark m;
                    if (Status s = ReadMark(list, &m); !s) return s;
                    out->push_back(m);
                    return Status::Ok();
                  });
                })
        .Read(c);
  });
  if (st && !present) return Status::Error("locator: missing");
  return st;
}

std::string EncodePeerTip(int64_t height, std::string_view hash, std::string_view work) {
  JsonWriter w;
  w.BeginObject().Key("height").Int(height).Key("hash").String(hash).Key("work").String(work).EndObject();
  return w.Take();
}

Status DecodePeerTip(std::string_view body, PeerTip* out) {
  std::string work;
  bool hasHeight = false;
  bool hasHash = false;
  bool hasWork = false;
  Status st = DecodeJson(body, true, [&](JsonCursor& c) {
    return FieldReader("tip")
        .Int("height", &out->height, &hasHeight)
        .String("hash", &out->hash, &hasHash)
        .String("work", &work, &hasWork)
        .Read(c);
  });
  if (!st) return st;
  Hash32 h;
  if (!hasHeight || out->height < 0 || !hasHash || !ParseHash(out->hash, &h)) {
    return Status::Error("tip: height or hash missing or malformed");
  }
  // Work is at most 2^256 per block: a longer figure is not one.
  if (!hasWork || work.empty() || work.size() > 100 || work[0] == '-' || !BigInt::FromDecimal(work, &out->work)) {
    return Status::Error("tip: work is not a decimal number");
  }
  return Status::Ok();
}

std::string EncodeBlockPush(int64_t from, std::span<const BlockPtr> blocks) {
  JsonWriter w;
  w.BeginObject().Key("from").Int(from).Key("blocks").BeginArray();
  for (const auto& b : blocks) b->WriteJSON(w);
  w.EndArray().EndObject();
  return w.Take();
}

Status DecodeBlockRange(std::string_view body, BlockRange* out, BulkArena* arena) {
  bool hasFrom = false;
  bool hasBlocks = false;
  Status st = DecodeJson(body, true, [&](JsonCursor& c) {
    return FieldReader("blockRange")
        .Int("from", &out->from, &hasFrom)
        .Int("tip", &out->tip)
        .Stream("blocks",
                [&](JsonCursor& list) {
                  hasBlocks = true;
                  return DecodeChainList(list, &out->blocks, nullptr, arena);
                })
        .Read(c);
  });
  if (!st) return st;
  if (!hasFrom || out->from < 0 || !hasBlocks) return Status::Error("blocks: from or blocks missing");
  return Status::Ok();
}

}  // namespace varnak
