// The SHA-256 compression function (FIPS 180-4) for callers that hash many
// messages sharing their bytes, such as the nonce search: they keep the state
// after a common beginning and lay out the padded rest themselves, so that
// each message costs only its own blocks. Hash32 Sha256() in hash.h stays the
// general-purpose hash.
//
// Three implementations (engines) give the same state for the same blocks:
// the SHA extensions' sha256rnds2 instructions on x86-64 processors that have
// them; OpenSSL's block function, which picks its own assembly for the
// processor (SHA extensions, AVX2, SSSE3 or plain code) and is faster than
// the portable code wherever the extensions are missing; and a portable one.
// Sha256Compress uses one engine, chosen once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/hash.h"

namespace varnak {

using Sha256State = std::array<uint32_t, 8>;

inline constexpr size_t SHA256_BLOCK_BYTES = 64;

// The initial hash value H(0).
Sha256State Sha256InitialState();

// Processes `blocks` whole 64-byte blocks into the state, using the fastest
// implementation this processor runs.
void Sha256Compress(Sha256State& state, const uint8_t* data, size_t blocks);

// The portable implementation, OpenSSL's, and the SHA-extension one (false
// when the processor or the build has none; the state is then unchanged).
// Exposed so tests hold each to the same vectors.
void Sha256CompressPortable(Sha256State& state, const uint8_t* data, size_t blocks);
void Sha256CompressOpenSsl(Sha256State& state, const uint8_t* data, size_t blocks);
bool Sha256CompressShaExtensions(Sha256State& state, const uint8_t* data, size_t blocks);
bool Sha256HasShaExtensions();

enum class Sha256Engine { kShaExtensions, kOpenSsl, kPortable };

// The environment variable that forces an engine: "sha-extensions",
// "openssl" or "portable". Unset or empty: the SHA extensions where the
// processor has them, else OpenSSL's.
inline constexpr const char* SHA256_ENGINE_ENV = "VARNAK_SHA256";

// The engine Sha256Compress uses, chosen at its first use for the whole
// process. A forced engine the processor cannot run, or an unknown name,
// gives the default, and Sha256EngineNote says why.
Sha256Engine Sha256ActiveEngine();
// "sha-extensions", "openssl" or "portable".
std::string_view Sha256EngineName(Sha256Engine engine);
// Empty, or why the forced engine was not taken.
std::string_view Sha256EngineNote();
// The engine a setting names (nullptr or empty: the default), for the
// processor at hand; *note says why a named one was not taken.
Sha256Engine ChooseSha256Engine(const char* setting, bool hasShaExtensions, std::string* note);

// The bytes of padding that follow a message of `length` bytes: 0x80, zeros,
// then the length in bits as 64-bit big-endian, so that the total is a
// multiple of 64. Between 9 and 72 bytes.
size_t Sha256PaddingBytes(uint64_t length);
// Writes that padding at `out` (which holds Sha256PaddingBytes(length) bytes).
void Sha256WritePadding(uint8_t* out, uint64_t length);

// The digest of a state after the final block: its words big-endian.
Hash32 Sha256Digest(const Sha256State& state);

}  // namespace varnak
