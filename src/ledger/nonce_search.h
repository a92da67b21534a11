// The proof-of-work nonce search over a candidate block encoded once. The
// candidate's JSON text for nonce n is prefix + decimal(n) + suffix; the
// search hashes exactly those bytes for every n, so its answer is the one a
// sequential search that encodes the whole block each time would give.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "crypto/hash.h"

namespace varnak {

// Whether a block hash meets the proof rule; called from every search thread
// at once, so it must only read what it captures.
using HashTest = std::function<bool(const Hash32&)>;

// The smallest nonce n >= 0 whose text prefix + decimal(n) + suffix hashes
// (SHA-256) to a digest that passes `meets`, searched on `threads` threads
// (at least one; the caller's thread is one of them). Every attempt that
// fails is added to `misses` as the search goes. Ends only on success, or
// with none after the whole signed 64-bit range.
//
// Thread t tries t, t + threads, t + 2*threads, ... and stops as soon as its
// next nonce lies above the smallest one found so far, so every smaller nonce
// has been tried by the time all threads stop; an attempt beyond the answer
// is abandoned after at most 16 KiB of hashing. The full 64-byte blocks of
// the prefix are hashed once; each thread keeps the padded rest of the text
// in one buffer and only rewrites the nonce digits in place between attempts.
std::optional<int64_t> SearchSmallestNonce(std::string_view prefix, std::string_view suffix, const HashTest& meets,
                                           unsigned threads, std::atomic<int64_t>& misses);

}  // namespace varnak
