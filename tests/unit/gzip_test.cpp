// The gzip codec: round trips byte for byte, concatenated members, the cap on
// the decoded size (a small body that would inflate to gigabytes fails early)
// and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/gzip.h"

namespace varnak {
namespace {

std::string Compressed(std::string_view data, int level = 6) {
  std::string out;
  Status st = GzipCompress(data, &out, level);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

TEST(GzipTest, RoundTripIsByteForByte) {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
  const std::string json = R"({"chain":[{"timestamp":1,"nonce":2,"previous_hash":"00"}]})";
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += json;
  for (const std::string& data : {std::string(), std::string("x"), json, binary, repeated}) {
    for (int level : {1, 9}) {
      const std::string gz = Compressed(data, level);
      ASSERT_GE(gz.size(), 18u) << "a gzip member has a 10-byte header and an 8-byte trailer";
      EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
      std::string back;
      Status st = GzipDecompress(gz, data.size(), &back);
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(back, data);
    }
  }
  EXPECT_LT(Compressed(repeated).size() * 50, repeated.size()) << "repetitive JSON compresses well";
}

// Compressing piece by piece gives the very bytes of compressing the whole at
// once, however the input is cut (a peer's cached answer does not depend on
// how it was read); a failing source or sink fails the whole.
TEST(GzipTest, StreamedCompressionEqualsTheOneShotBytes) {
  std::string data;
  for (uint64_t i = 0; i < 400000; ++i) data += static_cast<char>(i % 251 < 120 ? 'a' + i % 7 : (i * 7919) % 256);
  for (const std::string& input : {std::string(), std::string("x"), data}) {
    for (size_t piece : {size_t{1}, size_t{4096}, size_t{65537}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes in pieces of " + std::to_string(piece));
      if (piece == 1 && input.size() > 100000) continue;
      size_t at = 0;
      std::string out;
      Status st = GzipCompressStream(
          [&](std::string_view* next) {
            const size_t n = std::min(piece, input.size() - at);
            *next = std::string_view(input).substr(at, n);
            at += n;
            return Status::Ok();
          },
          [&](std::string_view bytes) {
            out.append(bytes);
            return Status::Ok();
          });
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_TRUE(out == Compressed(input)) << "streamed " << out.size() << " bytes";
    }
  }
  size_t calls = 0;
  Status failed = GzipCompressStream(
      [&](std::string_view* next) {
        if (++calls == 3) return Status::Error("read failed");
        *next = std::string_view(data).substr(0, 1000);
        return Status::Ok();
      },
      [](std::string_view) { return Status::Ok(); });
  EXPECT_EQ(failed.message(), "read failed");
  Status refused = GzipCompressStream(
      [&](std::string_view* next) {
        *next = std::string_view(data).substr(0, 300000);
        return Status::Ok();
      },
      [](std::string_view) { return Status::Error("disk full"); });
  EXPECT_EQ(refused.message(), "disk full");
}

TEST(GzipTest, ConcatenatedMembersDecodeToTheirConcatenation) {
  std::string back;
  ASSERT_TRUE(GzipDecompress(Compressed("abc") + Compressed("def"), 100, &back).ok());
  EXPECT_EQ(back, "abcdef");
}

// A few kilobytes that inflate to 100 MiB: refused once the cap is passed,
// holding no more than the cap.
TEST(GzipTest, BombIsRefusedAtTheCap) {
  const std::string bomb = Compressed(std::string(100u << 20, '0'), 9);
  ASSERT_LT(bomb.size(), 200'000u);
  std::string back = "untouched";
  Status st = GzipDecompress(bomb, 1u << 20, &back);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "gzip body longer than 1048576 bytes");
  EXPECT_EQ(back, "untouched") << "no partial result on failure";

  const std::string exact = Compressed(std::string(1000, 'a'));
  EXPECT_TRUE(GzipDecompress(exact, 1000, &back).ok()) << "exactly the cap is allowed";
  EXPECT_FALSE(GzipDecompress(exact, 999, &back).ok());
}

TEST(GzipTest, DamagedInputFails) {
  const std::string good = Compressed(std::string(5000, 'q') + "tail");
  std::string corrupt = good;
  corrupt[good.size() - 6] ^= 0x55;  // the CRC-32 of the trailer
  std::string flipped = good;
  flipped[12] ^= 0x40;
  struct Case {
    const char* name;
    std::string input;
  };
  for (const Case& c : {Case{"Empty", ""}, Case{"NotGzip", R"({"chain":[]})"}, Case{"Truncated", good.substr(0, good.size() - 5)},
                        Case{"BadChecksum", corrupt}, Case{"FlippedData", flipped},
                        Case{"TrailingGarbage", good + "garbage"}}) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(GzipDecompress(c.input, 1u << 20, &out).ok());
  }
}

}  // namespace
}  // namespace varnak
