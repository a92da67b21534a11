// The SHA-256 compression function behind the nonce search: both
// implementations against the FIPS 180-4 example vectors, padding at every
// length around a block boundary, and OpenSSL over the same bytes.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "core/hex.h"
#include "crypto/hash.h"
#include "crypto/sha256.h"

namespace varnak {
namespace {

using Compress = bool (*)(Sha256State&, const uint8_t*, size_t);

Hash32 OpenSsl(const std::string& message) {
  Hash32 out;
  SHA256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), out.data());
  return out;
}

bool Portable(Sha256State& s, const uint8_t* d, size_t n) {
  Sha256CompressPortable(s, d, n);
  return true;
}

struct Implementation {
  const char* name;
  Compress compress;
};

// The message padded as the search pads it, through one implementation.
std::optional<Hash32> HashWith(Compress compress, const std::string& message) {
  std::vector<uint8_t> bytes(message.begin(), message.end());
  bytes.resize(message.size() + Sha256PaddingBytes(message.size()));
  Sha256WritePadding(bytes.data() + message.size(), message.size());
  if (bytes.size() % SHA256_BLOCK_BYTES != 0) return std::nullopt;
  Sha256State state = Sha256InitialState();
  if (!compress(state, bytes.data(), bytes.size() / SHA256_BLOCK_BYTES)) return std::nullopt;
  return Sha256Digest(state);
}

class Sha256CompressTest : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (GetParam().compress == &Sha256CompressShaExtensions && !Sha256HasShaExtensions()) {
      GTEST_SKIP() << "this processor has no SHA extensions";
    }
  }
};

TEST_P(Sha256CompressTest, FipsExampleVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const std::optional<Hash32> h = HashWith(GetParam().compress, c.message);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(HexEncode(h->data(), h->size()), c.digest) << c.message.size() << " bytes";
  }
}

// Every length from 0 to 200 crosses the padding's two cases (the length fits
// in the last block or needs one more) and several block counts.
TEST_P(Sha256CompressTest, AgreesWithOpenSslAtEveryLength) {
  std::mt19937 rng(7);
  std::string message;
  for (size_t n = 0; n <= 200; ++n) {
    const std::optional<Hash32> h = HashWith(GetParam().compress, message);
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(*h, OpenSsl(message)) << n << " bytes";
    message.push_back(static_cast<char>(rng()));
  }
}

// The nonce search keeps the state after the candidate's common beginning and
// goes on from it: blocks given in two calls, from a midstate, must give the
// state of one call.
TEST_P(Sha256CompressTest, GoingOnFromAMidstateEqualsOneCall) {
  std::vector<uint8_t> bytes(9 * SHA256_BLOCK_BYTES);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
  Sha256State whole = Sha256InitialState();
  ASSERT_TRUE(GetParam().compress(whole, bytes.data(), 9));
  for (size_t split : {0, 1, 4, 8, 9}) {
    Sha256State s = Sha256InitialState();
    ASSERT_TRUE(GetParam().compress(s, bytes.data(), split));
    ASSERT_TRUE(GetParam().compress(s, bytes.data() + split * SHA256_BLOCK_BYTES, 9 - split));
    EXPECT_EQ(s, whole) << "split after " << split << " blocks";
  }
}

bool OpenSslBlocks(Sha256State& s, const uint8_t* d, size_t n) {
  Sha256CompressOpenSsl(s, d, n);
  return true;
}

bool Active(Sha256State& s, const uint8_t* d, size_t n) {
  Sha256Compress(s, d, n);
  return true;
}

INSTANTIATE_TEST_SUITE_P(Implementations, Sha256CompressTest,
                         ::testing::Values(Implementation{"Portable", &Portable},
                                           Implementation{"OpenSsl", &OpenSslBlocks},
                                           Implementation{"ShaExtensions", &Sha256CompressShaExtensions},
                                           Implementation{"Active", &Active}),
                         [](const auto& info) { return std::string(info.param.name); });

// The general-purpose hash of every record and block runs on the same
// compression: it must equal OpenSSL's at every length, across block edges.
TEST(Sha256Test, GeneralHashAgreesWithOpenSslAtEveryLength) {
  std::mt19937 rng(11);
  std::string message;
  for (size_t n = 0; n <= 300; ++n) {
    ASSERT_EQ(Sha256(message), OpenSsl(message)) << n << " bytes";
    message.push_back(static_cast<char>(rng()));
  }
  const std::string large(1'000'003, 'q');
  EXPECT_EQ(Sha256(large), OpenSsl(large));
}

// The engine a setting names, on a processor with and without the SHA
// extensions: a forced engine the processor cannot run, or an unknown name,
// gives the default with a note saying why.
TEST(Sha256EngineChoice, SettingAndProcessorDecide) {
  const struct {
    const char* setting;
    bool extensions;
    Sha256Engine engine;
    bool noted;
  } cases[] = {
      {nullptr, true, Sha256Engine::kShaExtensions, false},
      {nullptr, false, Sha256Engine::kOpenSsl, false},
      {"", false, Sha256Engine::kOpenSsl, false},
      {"portable", true, Sha256Engine::kPortable, false},
      {"openssl", true, Sha256Engine::kOpenSsl, false},
      {"sha-extensions", true, Sha256Engine::kShaExtensions, false},
      {"sha-extensions", false, Sha256Engine::kOpenSsl, true},
      {"fast", true, Sha256Engine::kShaExtensions, true},
      {"OpenSSL", false, Sha256Engine::kOpenSsl, true},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.setting ? c.setting : "(unset)") + (c.extensions ? " +ext" : " -ext");
    std::string note = "stale";
    EXPECT_EQ(ChooseSha256Engine(c.setting, c.extensions, &note), c.engine) << label;
    EXPECT_EQ(!note.empty(), c.noted) << label << ": " << note;
  }
  EXPECT_EQ(Sha256EngineName(Sha256Engine::kShaExtensions), "sha-extensions");
  EXPECT_EQ(Sha256EngineName(Sha256Engine::kOpenSsl), "openssl");
  EXPECT_EQ(Sha256EngineName(Sha256Engine::kPortable), "portable");
}

TEST(Sha256Padding, TotalIsWholeBlocksWithRoomForTheLength) {
  const struct {
    uint64_t length;
    size_t padding;
  } cases[] = {{0, 64}, {55, 9}, {56, 72}, {63, 65}, {64, 64}, {119, 9}, {120, 72}, {488'336, 48}};
  for (const auto& c : cases) EXPECT_EQ(Sha256PaddingBytes(c.length), c.padding) << c.length;
}

}  // namespace
}  // namespace varnak
