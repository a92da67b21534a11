// BIP-32 private key derivation over secp256k1: the master key of a seed and
// private-parent-to-private-child derivation, with the standard's extended-key
// serialisation ("xprv"/"xpub") for checking against published vectors.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/status.h"

namespace varnak {

// Child indices at or above this select hardened children.
inline constexpr uint32_t BIP32_HARDENED = 0x80000000u;

// A node of the key tree. The private key and chain code are wiped when the
// object goes away.
struct ExtendedKey {
  std::array<uint8_t, 32> key{};        // private scalar, big-endian
  std::array<uint8_t, 32> chainCode{};
  uint8_t depth = 0;
  std::array<uint8_t, 4> parentFingerprint{};
  uint32_t childNumber = 0;

  ExtendedKey() = default;
  ExtendedKey(const ExtendedKey&) = default;
  ExtendedKey& operator=(const ExtendedKey&) = default;
  ~ExtendedKey();
};

// Master key of a seed of 16 to 64 bytes: HMAC-SHA-512 keyed with
// "Bitcoin seed". Fails for another seed length and in the standard's invalid
// case (left half zero or not below the curve order).
Status NewMasterKey(const uint8_t* seed, size_t n, ExtendedKey* out);

// The private child at index (hardened from BIP32_HARDENED on). Fails in the
// standard's invalid-child case: the left half of the HMAC is not below the
// curve order, or the child key would be zero. The caller decides what to do;
// the standard's advice is to go on with the next index.
Status DeriveChild(const ExtendedKey& parent, uint32_t index, ExtendedKey* out);

// The node's secp256k1 public key, 33 bytes compressed. Fails for an invalid
// private key.
Status CompressedPublicKey(const ExtendedKey& key, std::array<uint8_t, 33>* out);

// Base58Check "xprv..." and "xpub..." forms (main-network version bytes).
std::string SerializeExtendedPrivate(const ExtendedKey& key);
std::string SerializeExtendedPublic(const ExtendedKey& key);

}  // namespace varnak
