/*
 * Drives zlib in loops to make and read gzip: each pass points the stream at unread input and free
 * output, then works out from the leftover counts how much was used and made. The whole-string
 * functions build a local result and move it to *out only on success, so a failure leaves *out
 * untouched. Once a z_stream is initialised, each way out ends it, which frees the memory zlib
 * holds for it.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace varnak {
namespace {

// zlib counts in uInt: larger inputs are fed in pieces.
constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max();
constexpr size_t kOutStep = 256 * 1024;
// windowBits for the gzip wrapper (15 + 16).
constexpr int kGzipWindow = MAX_WBITS + 16;

// msg may be null, and a std::string cannot be built from a null pointer, so the code number
// stands in.
std::string ZlibMessage(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return fmt::format("zlib error {}", rc);
}

}  // namespace

Status GzipCompress(std::string_view data, std::string* out, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, std::clamp(level, 1, 9), Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Status::Error("gzip: cannot start the compressor");
  }
  std::string result;
  result.resize(deflateBound(&zs, static_cast<uLong>(std::min(data.size(), size_t{std::numeric_limits<uLong>::max()}))) + 64);
  size_t written = 0;
  size_t consumed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // A 5 GiB input goes in as 4294967295 bytes, then 1073741825. What a pass leaves unread is
    // offered again, since consumed counts only the bytes taken.
    const size_t piece = std::min(data.size() - consumed, kMaxPiece);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    zs.avail_in = static_cast<uInt>(piece);
    if (result.size() - written < kOutStep) result.resize(result.size() + kOutStep);
    const size_t room = std::min(result.size() - written, kMaxPiece);
    zs.next_out = reinterpret_cast<Bytef*>(result.data() + written);
    zs.avail_out = static_cast<uInt>(room);
    // Z_FINISH makes deflate end the member, so it goes only with the final piece. Empty data is
    // final at once and gives a valid empty member.
    const bool last = consumed + piece == data.size();
    rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only says that this pass could make no progress; the stream can go on with more
    // room or input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      const std::string message = ZlibMessage(zs, rc);
      deflateEnd(&zs);
      return Status::Error("gzip: " + message);
    }
    consumed += piece - zs.avail_in;
    written += room - zs.avail_out;
  }
  deflateEnd(&zs);
  result.resize(written);
  *out = std::move(result);
  return Status::Ok();
}

Status GzipCompressStream(const std::function<Status(std::string_view*)>& next,
                          const std::function<Status(std::string_view)>& sink, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, std::clamp(level, 1, 9), Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Status::Error("gzip: cannot start the compressor");
  }
  std::string outBuf(kOutStep, '\0');
  auto fail = [&](Status st) {
    deflateEnd(&zs);
    return st;
  };
  std::string_view piece;
  bool last = false;
  while (true) {
    // The stream reads straight from the piece, so its bytes must stay valid until next() is
    // called again. After the empty piece next() is not called any more; the loop just drains the
    // output.
    if (zs.avail_in == 0 && !last) {
      if (Status st = next(&piece); !st) return fail(st);
      last = piece.empty();
      // A piece larger than zlib counts is taken in parts by the caller.
      if (piece.size() > kMaxPiece) return fail(Status::Error("gzip: piece too large"));
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      zs.avail_in = static_cast<uInt>(piece.size());
    }
    zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
    zs.avail_out = static_cast<uInt>(outBuf.size());
    const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(Status::Error("gzip: " + ZlibMessage(zs, rc)));
    }
    const size_t made = outBuf.size() - zs.avail_out;
    if (made > 0) {
      if (Status st = sink(std::string_view(outBuf.data(), made)); !st) return fail(st);
    }
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return Status::Ok();
}

Status GzipDecompress(std::string_view data, uint64_t maxBytes, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return Status::Error("gzip: cannot start the decompressor");
  std::string result;
  size_t consumed = 0;
  auto fail = [&](std::string message) {
    inflateEnd(&zs);
    return Status::Error(std::move(message));
  };
  if (data.empty()) return fail("gzip: empty body");
  while (true) {
    const size_t piece = std::min(data.size() - consumed, kMaxPiece);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    zs.avail_in = static_cast<uInt>(piece);
    // Room for at most one more step, and never past the cap (plus one byte,
    // which tells "exactly the cap" from "longer").
    const uint64_t cap = maxBytes + 1;
    if (result.size() >= cap) return fail(fmt::format("gzip body longer than {} bytes", maxBytes));
    const size_t before = result.size();
    // With maxBytes 10, cap is 11: eleven decoded bytes fail below, ten pass. The size test counts
    // all members together.
    const size_t room = static_cast<size_t>(std::min<uint64_t>({kOutStep, cap - before, kMaxPiece}));
    result.resize(before + room);
    zs.next_out = reinterpret_cast<Bytef*>(result.data() + before);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    consumed += piece - zs.avail_in;
    result.resize(before + room - zs.avail_out);
    if (result.size() > maxBytes) return fail(fmt::format("gzip body longer than {} bytes", maxBytes));
    if (rc == Z_STREAM_END) {
      if (consumed == data.size()) break;
      // Another member follows; anything else is refused by the next inflate.
      if (inflateReset(&zs) != Z_OK) return fail("gzip: cannot read the next member");
      continue;
    }
    // Truncated input shows one pass late: the first uses up the data and returns Z_OK, the next
    // makes no progress. With avail_out at zero the cause could be a full buffer instead, so the
    // loop goes on.
    if (rc == Z_BUF_ERROR && consumed == data.size() && zs.avail_out != 0) return fail("gzip: unexpected end of data");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("gzip: " + ZlibMessage(zs, rc));
  }
  inflateEnd(&zs);
  *out = std::move(result);
  return Status::Ok();
}

}  // namespace varnak
