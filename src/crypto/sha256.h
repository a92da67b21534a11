// The SHA-256 compression function (FIPS 180-4) for callers that hash many
// messages sharing their bytes, such as the nonce search: they keep the state
// after a common beginning and lay out the padded rest themselves, so that
// each message costs only its own blocks. Hash32 Sha256() in hash.h stays the
// general-purpose hash.
//
// On x86-64 processors with the SHA extensions the blocks go through the
// sha256rnds2 instructions; elsewhere through a portable implementation. Both
// give the same state for the same blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"

namespace varnak {

using Sha256State = std::array<uint32_t, 8>;

inline constexpr size_t SHA256_BLOCK_BYTES = 64;

// The initial hash value H(0).
Sha256State Sha256InitialState();

// Processes `blocks` whole 64-byte blocks into the state, using the fastest
// implementation this processor runs.
void Sha256Compress(Sha256State& state, const uint8_t* data, size_t blocks);

// The portable implementation, and the SHA-extension one (false when the
// processor or the build has none; the state is then unchanged). Exposed so
// tests hold each to the same vectors.
void Sha256CompressPortable(Sha256State& state, const uint8_t* data, size_t blocks);
bool Sha256CompressShaExtensions(Sha256State& state, const uint8_t* data, size_t blocks);
bool Sha256HasShaExtensions();

// The bytes of padding that follow a message of `length` bytes: 0x80, zeros,
// then the length in bits as 64-bit big-endian, so that the total is a
// multiple of 64. Between 9 and 72 bytes.
size_t Sha256PaddingBytes(uint64_t length);
// Writes that padding at `out` (which holds Sha256PaddingBytes(length) bytes).
void Sha256WritePadding(uint8_t* out, uint64_t length);

// The digest of a state after the final block: its words big-endian.
Hash32 Sha256Digest(const Sha256State& state);

}  // namespace varnak
