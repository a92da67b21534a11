/*
 * Derives secp256k1 private keys down a BIP-32 tree and writes nodes in their Base58Check text
 * form. A seed enters through NewMasterKey, and DeriveChild then takes one step per index. Both
 * run HMAC-SHA-512 and split its 64 bytes: the left half gives the key or the amount added to the
 * parent key, the right half the chain code for the next step. Both write the result through out
 * only on success, so a failed call leaves the caller's node as it was. Public keys are not stored
 * but computed from the private key when needed.
 */
#include "wallet/bip32.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <cstring>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keys.h"

namespace varnak {

namespace {

constexpr char kSeedKey[] = "Bitcoin seed";
constexpr uint8_t kVersionPrivate[4] = {0x04, 0x88, 0xAD, 0xE4};
constexpr uint8_t kVersionPublic[4] = {0x04, 0x88, 0xB2, 0x1E};

// One context for the process: after creation (and the blinding below) it is
// only read, which libsecp256k1 allows from many threads at once.
const secp256k1_context* Context() {
  // A function-local static is initialised once even when several threads arrive together, so
  // blinding has finished before any of them sees the pointer. The context is never destroyed and
  // lives as long as the process.
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char blind[32];
    if (RAND_bytes(blind, sizeof blind) == 1) {
      // Blinding only hardens against side channels; an unblinded context
      // computes the same keys.
      const int blinded = secp256k1_context_randomize(c, blind);
      (void)blinded;
    }
    OPENSSL_cleanse(blind, sizeof blind);
    return c;
  }();
  return ctx;
}

// HMAC-SHA-512 into out[64].
bool HmacSha512(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t n, uint8_t out[64]) {
  unsigned int len = 0;
  const unsigned char* r = HMAC(EVP_sha512(), key, static_cast<int>(keyLen), data, n, out, &len);
  return r != nullptr && len == 64;
}

// Big-endian, the byte order BIP-32 uses for indices: 0x8000002C is stored as 80 00 00 2C.
void PutUint32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The first four bytes of RIPEMD-160 over SHA-256 of the compressed key. Four bytes can collide,
// so this helps to find a parent but does not prove which one it is.
std::array<uint8_t, 4> Fingerprint(const std::array<uint8_t, 33>& pub) {
  const Hash32 sha = Sha256(pub.data(), pub.size());
  const Hash20 id = Ripemd160(sha.data(), sha.size());
  return {id[0], id[1], id[2], id[3]};
}

// Appends the first four bytes of the double SHA-256 before encoding, so a 78-byte extended key is
// encoded from 82 bytes. The working copy is wiped because it may hold a private key; the returned
// string holds it too and is the caller's to protect.
std::string Base58Check(const uint8_t* payload, size_t n) {
  std::vector<uint8_t> buf(payload, payload + n);
  const Hash32 check = DoubleSha256(std::string_view(reinterpret_cast<const char*>(payload), n));
  buf.insert(buf.end(), check.begin(), check.begin() + 4);
  std::string out = Base58Encode(buf.data(), buf.size());
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

// version | depth | parent fingerprint | child number | chain code | key data
std::string Serialize(const ExtendedKey& key, const uint8_t version[4], const uint8_t keyData[33]) {
  // 4 + 1 + 4 + 4 + 32 + 33 = 78 bytes, with the fields at offsets 0, 4, 5, 9, 13 and 45.
  uint8_t raw[78];
  std::memcpy(raw, version, 4);
  raw[4] = key.depth;
  std::memcpy(raw + 5, key.parentFingerprint.data(), 4);
  PutUint32(raw + 9, key.childNumber);
  std::memcpy(raw + 13, key.chainCode.data(), 32);
  std::memcpy(raw + 45, keyData, 33);
  std::string out = Base58Check(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
// Every copy of a node wipes only its own bytes.
ExtendedKey::~ExtendedKey() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(chainCode.data(), chainCode.size());
}

Status NewMasterKey(const uint8_t* seed, size_t n, ExtendedKey* out) {
  if (n < 16 || n > 64) return Status::Error("bip32: seed length must be between 16 and 64 bytes");
  uint8_t i[64];
  // strlen leaves out the terminating zero, so the HMAC key is exactly 12 bytes; sizeof would add
  // a byte and change every derived key.
  if (!HmacSha512(reinterpret_cast<const uint8_t*>(kSeedKey), std::strlen(kSeedKey), seed, n, i)) {
    return Status::Error("bip32: HMAC-SHA-512 failed");
  }
  if (secp256k1_ec_seckey_verify(Context(), i) != 1) {
    OPENSSL_cleanse(i, sizeof i);
    return Status::Error("bip32: invalid master key (zero or not below the curve order)");
  }
  // Depth, parent fingerprint and child number keep their zero defaults, which is how a master key
  // is serialised.
  ExtendedKey key;
  std::memcpy(key.key.data(), i, 32);
  std::memcpy(key.chainCode.data(), i + 32, 32);
  OPENSSL_cleanse(i, sizeof i);
  *out = key;
  return Status::Ok();
}

Status CompressedPublicKey(const ExtendedKey& key, std::array<uint8_t, 33>* out) {
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(Context(), &pub, key.key.data()) != 1) {
    return Status::Error("bip32: invalid private key");
  }
  // len is capacity on entry and bytes written on return; the compressed form fills all 33.
  size_t len = out->size();
  secp256k1_ec_pubkey_serialize(Context(), out->data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return Status::Ok();
}

Status DeriveChild(const ExtendedKey& parent, uint32_t index, ExtendedKey* out) {
  std::array<uint8_t, 33> parentPub;
  // Needed for both kinds of child: a normal child hashes it and either kind records its
  // fingerprint. It also rejects an invalid parent key before any hashing.
  if (Status s = CompressedPublicKey(parent, &parentPub); !s.ok()) return s;

  uint8_t data[37];
  // A hardened child hashes a zero byte and the private key, so it cannot be derived from the
  // public key. Both branches fill 33 bytes, and the index takes the last four of the 37.
  if (index >= BIP32_HARDENED) {
    data[0] = 0;
    std::memcpy(data + 1, parent.key.data(), 32);
  } else {
    std::memcpy(data, parentPub.data(), 33);
  }
  PutUint32(data + 33, index);

  uint8_t i[64];
  const bool macOk = HmacSha512(parent.chainCode.data(), parent.chainCode.size(), data, sizeof data, i);
  OPENSSL_cleanse(data, sizeof data);
  if (!macOk) return Status::Error("bip32: HMAC-SHA-512 failed");

  ExtendedKey child;
  child.key = parent.key;
  // Adds the left half to the parent key modulo n; refuses a left half at or
  // above n and a zero result, which are the standard's invalid-child cases.
  const int tweaked = secp256k1_ec_seckey_tweak_add(Context(), child.key.data(), i);
  std::memcpy(child.chainCode.data(), i + 32, 32);
  // The tweak result is tested only after this wipe, so the failing path clears the HMAC output as
  // well.
  OPENSSL_cleanse(i, sizeof i);
  if (tweaked != 1) return Status::Error("bip32: invalid child key at this index");

  child.depth = static_cast<uint8_t>(parent.depth + 1);
  child.parentFingerprint = Fingerprint(parentPub);
  child.childNumber = index;
  *out = child;
  return Status::Ok();
}

std::string SerializeExtendedPrivate(const ExtendedKey& key) {
  uint8_t keyData[33];
  // The zero byte pads the 32-byte scalar to the 33-byte key field; a compressed public key starts
  // with 02 or 03 there.
  keyData[0] = 0;
  std::memcpy(keyData + 1, key.key.data(), 32);
  std::string out = Serialize(key, kVersionPrivate, keyData);
  OPENSSL_cleanse(keyData, sizeof keyData);
  return out;
}

std::string SerializeExtendedPublic(const ExtendedKey& key) {
  std::array<uint8_t, 33> pub{};
  // An invalid private key gives the empty string, the only sign of failure a caller gets.
  if (!CompressedPublicKey(key, &pub).ok()) return "";
  return Serialize(key, kVersionPublic, pub.data());
}

}  // namespace varnak
