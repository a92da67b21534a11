/*
 * Runs SHA-256's compression function over whole blocks through one of three interchangeable
 * engines, and supplies the starting state, padding and digest output needed around it. The first
 * use of the engine choice settles it for the process from an environment variable and a CPU
 * probe; after that Sha256Compress goes through a stored function pointer. A full hash starts from
 * Sha256InitialState, compresses the whole blocks, pads the leftover bytes, compresses those, and
 * serialises the state. The chaining state belongs to the caller, so a message may be fed in
 * several calls, each a whole number of blocks.
 */
#include "crypto/sha256.h"

// SHA256_Update on a context whose state we set is the only public way to
// OpenSSL's multi-block compression; the low-level SHA-256 functions are
// deprecated in OpenSSL 3 but kept.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNAK_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace varnak {

namespace {

// The SHA-extensions path reads this table four words at a time with _mm_load_si128, which
// requires 16-byte alignment.
alignas(64) constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31: a shift by 32 would be undefined.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t LoadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

#if VARNAK_SHA_X86
// Four rounds per step; the message words of step g are msg[g % 4]. Steps 1 to
// 12 start the schedule of step g + 3 (sha256msg1), steps 3 to 14 finish that
// of step g + 1 (sha256msg2).
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaExtensions(Sha256State& state, const uint8_t* data,
                                                                       size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, since message words are big-endian and x86 loads
  // are little-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  // From low lane to high, tmp holds b a d c and state1 holds h g f e. The align yields f e b a
  // (ABEF), the blend h g d c (CDGH).
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);

  for (; blocks > 0; --blocks, data += SHA256_BLOCK_BYTES) {
    const __m128i abefSaved = state0;
    const __m128i cdghSaved = state1;
    __m128i msg[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        msg[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
      }
      __m128i words = _mm_add_epi32(msg[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&K[4 * g])));
      // Two rounds, using the low two sums in words. The result is the new ABEF, while the old
      // ABEF serves as the new CDGH, so the two variables swap roles here and swap back at the
      // second call.
      state1 = _mm_sha256rnds2_epu32(state1, state0, words);
      if (g >= 3 && g <= 14) {
        __m128i& next = msg[(g + 1) % 4];
        // next already holds w[t-16] + s0(w[t-15]); this adds w[t-7], and sha256msg2 adds
        // s1(w[t-2]). At g = 3 that adds w[9..12] to complete w[16..19].
        next = _mm_add_epi32(next, _mm_alignr_epi8(msg[g % 4], msg[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, msg[g % 4]);
      }
      words = _mm_shuffle_epi32(words, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, words);
      // Must follow the step above, which still reads this group's old words. At g = 3 it turns
      // w[8..11] into the first part of w[24..27].
      if (g >= 1 && g <= 12) msg[(g + 3) % 4] = _mm_sha256msg1_epu32(msg[(g + 3) % 4], msg[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abefSaved);
    state1 = _mm_add_epi32(state1, cdghSaved);
  }

  // Undoes the packing: tmp becomes a b e f and state1 g h c d, from which the blend takes a b c d
  // and the align e f g h.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// SSSE3 and SSE4.1 are tested too, because the byte shuffle, align and blend around the SHA
// instructions need them.
bool DetectShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}
#endif

}  // namespace

Sha256State Sha256InitialState() {
  return {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
}

void Sha256CompressPortable(Sha256State& state, const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += SHA256_BLOCK_BYTES) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Shifted from h down to a, so each variable takes its neighbour's value from before this
      // round.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool Sha256HasShaExtensions() {
#if VARNAK_SHA_X86
  static const bool present = DetectShaExtensions();
  return present;
#else
  return false;
#endif
}

// On false the state is untouched, so the caller can still run another engine on the same blocks.
bool Sha256CompressShaExtensions(Sha256State& state, const uint8_t* data, size_t blocks) {
#if VARNAK_SHA_X86
  if (!Sha256HasShaExtensions()) return false;
  CompressShaExtensions(state, data, blocks);
  return true;
#else
  (void)state;
  (void)data;
  (void)blocks;
  return false;
#endif
}

void Sha256CompressOpenSsl(Sha256State& state, const uint8_t* data, size_t blocks) {
  // A message shorter than one block arrives here with zero whole blocks.
  if (blocks == 0) return;
  SHA256_CTX ctx;
  // Zeroing also clears the count of buffered bytes. The length OpenSSL tallies is dropped with
  // ctx; padding uses the caller's length instead.
  std::memset(&ctx, 0, sizeof ctx);
  for (size_t i = 0; i < 8; ++i) ctx.h[i] = state[i];
  ctx.md_len = SHA256_DIGEST_LENGTH;
  // With no bytes buffered, whole blocks go straight to the block function.
  SHA256_Update(&ctx, data, blocks * SHA256_BLOCK_BYTES);
  for (size_t i = 0; i < 8; ++i) state[i] = ctx.h[i];
}

// Depends only on its arguments. A null or empty setting picks the default silently; an unusable
// one picks it too but leaves a reason in note, which must not be null. Names match exactly,
// including case.
Sha256Engine ChooseSha256Engine(const char* setting, bool hasShaExtensions, std::string* note) {
  const Sha256Engine fallback = hasShaExtensions ? Sha256Engine::kShaExtensions : Sha256Engine::kOpenSsl;
  note->clear();
  const std::string_view name = setting ? setting : "";
  if (name.empty()) return fallback;
  if (name == "portable") return Sha256Engine::kPortable;
  if (name == "openssl") return Sha256Engine::kOpenSsl;
  if (name == "sha-extensions") {
    if (hasShaExtensions) return Sha256Engine::kShaExtensions;
    *note = "this processor has no SHA extensions";
    return fallback;
  }
  *note = std::string("unknown engine \"") + std::string(name) + "\" (sha-extensions, openssl, portable)";
  return fallback;
}

namespace {

struct ChosenEngine {
  Sha256Engine engine;
  std::string note;
  // Has no initial value: the switch in Chosen sets it, so a new engine needs a case there.
  void (*compress)(Sha256State&, const uint8_t*, size_t);
};

// Gives the extensions engine the void signature of the others. Aborting beats returning with the
// blocks unhashed, which would yield a wrong digest.
void CompressWithExtensions(Sha256State& state, const uint8_t* data, size_t blocks) {
  if (!Sha256CompressShaExtensions(state, data, blocks)) std::abort();  // chosen only where present
}

// The static is initialised once, even with threads racing to it, so later changes to the
// environment variable have no effect.
const ChosenEngine& Chosen() {
  static const ChosenEngine chosen = [] {
    ChosenEngine c;
    c.engine = ChooseSha256Engine(std::getenv(SHA256_ENGINE_ENV), Sha256HasShaExtensions(), &c.note);
    switch (c.engine) {
      case Sha256Engine::kShaExtensions: c.compress = &CompressWithExtensions; break;
      case Sha256Engine::kOpenSsl: c.compress = &Sha256CompressOpenSsl; break;
      case Sha256Engine::kPortable: c.compress = &Sha256CompressPortable; break;
    }
    return c;
  }();
  return chosen;
}

}  // namespace

Sha256Engine Sha256ActiveEngine() { return Chosen().engine; }

// The view stays valid because the string lives in Chosen's static.
std::string_view Sha256EngineNote() { return Chosen().note; }

std::string_view Sha256EngineName(Sha256Engine engine) {
  switch (engine) {
    case Sha256Engine::kShaExtensions: return "sha-extensions";
    case Sha256Engine::kOpenSsl: return "openssl";
    case Sha256Engine::kPortable: return "portable";
  }
  return "portable";
}

void Sha256Compress(Sha256State& state, const uint8_t* data, size_t blocks) { Chosen().compress(state, data, blocks); }

// The result runs from 9 to 72. Length 55 gives 9 and fills one block; length 56 gives 72 and
// spills into a second.
size_t Sha256PaddingBytes(uint64_t length) {
  // 0x80 and the 8-byte length at least, rounded up to a whole block.
  const uint64_t used = (length + 9) % SHA256_BLOCK_BYTES;
  return 9 + static_cast<size_t>(used == 0 ? 0 : SHA256_BLOCK_BYTES - used);
}

// length is that of the whole message in bytes, not of the leftover part, and out needs room for
// Sha256PaddingBytes(length) bytes.
void Sha256WritePadding(uint8_t* out, uint64_t length) {
  const size_t n = Sha256PaddingBytes(length);
  std::memset(out, 0, n);
  out[0] = 0x80;
  const uint64_t bits = length * 8;
  // The bit count goes big-endian into the last 8 bytes: for length 3 it is 24, so the final byte
  // is 0x18 and the seven before it are 0.
  for (int i = 0; i < 8; ++i) out[n - 1 - static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
}

Hash32 Sha256Digest(const Sha256State& state) {
  Hash32 out;
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
  return out;
}

}  // namespace varnak
