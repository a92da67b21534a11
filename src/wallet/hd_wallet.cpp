/*
 * Builds a wallet in one pass from mnemonic to seed, master key, first leaf key, P-256 key and
 * address, and derives further addresses from the stored master key on request. NewHDWallet only
 * supplies fresh words and hands them to NewHDWalletFromMnemonic, so new and restored wallets
 * follow the same path. The first address and those from DerivePath share DeriveBip44 and
 * btcKeyToEcdsa; changing either moves every address of existing mnemonics. Failures are reported
 * as nullopt, never as a partly built wallet.
 */
#include "wallet/hd_wallet.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "core/json_writer.h"
#include "core/log.h"

namespace varnak {

namespace {

constexpr size_t kNewWalletEntropyBytes = 32;  // 256 bits: 24 words

// The order n of the P-256 base point, big-endian.
constexpr uint8_t kP256Order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                    0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Clears the number's memory before freeing it, since these hold private scalars.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// m/44'/0'/account'/change/addressIndex from the master key.
Status DeriveBip44(const ExtendedKey& master, uint32_t account, uint32_t change, uint32_t addressIndex,
                   ExtendedKey* out) {
  // 44' is 0x8000002C and account 0 is 0x80000000. An account of 0x80000005 wraps to plain index
  // 5.
  const uint32_t path[5] = {BIP32_HARDENED + 44, BIP32_HARDENED + 0,
                            static_cast<uint32_t>(account + BIP32_HARDENED),  // wraps modulo 2^32
                            change, addressIndex};
  ExtendedKey key = master;
  for (uint32_t index : path) {
    // A fresh child for each step, so the input and output of DeriveChild are separate objects and
    // its destructor wipes the intermediate key on every turn.
    ExtendedKey child;
    if (Status s = DeriveChild(key, index, &child); !s.ok()) return s;
    key = child;
  }
  *out = key;
  return Status::Ok();
}

}  // namespace

std::optional<varnak::PrivateKey> btcKeyToEcdsa(const ExtendedKey& key) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  BnPtr k(BN_secure_new()), nMinusOne(BN_new()), d(BN_secure_new());
  if (!ctx || !k || !nMinusOne || !d) return std::nullopt;
  // The secp256k1 order is larger than the P-256 order, so k may be too big to use directly.
  // Reducing modulo n-1 gives 0 to n-2 and adding 1 gives 1 to n-1, so zero cannot occur: k = 5
  // gives 6, and k = n-1 gives 1.
  if (!BN_bin2bn(key.key.data(), static_cast<int>(key.key.size()), k.get()) ||
      !BN_bin2bn(kP256Order, sizeof kP256Order, nMinusOne.get()) || !BN_sub_word(nMinusOne.get(), 1) ||
      !BN_mod(d.get(), k.get(), nMinusOne.get(), ctx.get()) || !BN_add_word(d.get(), 1)) {
    return std::nullopt;
  }
  U256 scalar{};
  // Pads on the left with zeros to the full 32 bytes; an unpadded small value would be shifted and
  // become a different key.
  if (BN_bn2binpad(d.get(), scalar.data(), static_cast<int>(scalar.size())) != static_cast<int>(scalar.size())) {
    return std::nullopt;
  }
  std::optional<varnak::PrivateKey> result = PrivateKeyFromScalar(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return result;
}

// masterKey_ is wiped by its own destructor and needs no line here.
HDWallet::~HDWallet() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
  OPENSSL_cleanse(mnemonic_.data(), mnemonic_.size());
}

std::optional<HDWallet> NewHDWallet() {
  uint8_t entropy[kNewWalletEntropyBytes];
  if (RAND_bytes(entropy, sizeof entropy) != 1) {
    LogLine("HATA: güvenli rastgele kaynak okunamadı; yeni cüzdan oluşturulamadı");
    return std::nullopt;
  }
  std::optional<std::string> mnemonic = EntropyToMnemonic(entropy, sizeof entropy);
  // Wiped before the result is looked at, so both outcomes clear it.
  OPENSSL_cleanse(entropy, sizeof entropy);
  if (!mnemonic) return std::nullopt;  // cannot happen for 32 bytes
  // With an empty passphrase the mnemonic alone is enough to restore the wallet.
  std::optional<HDWallet> w = NewHDWalletFromMnemonic(*mnemonic, "");
  OPENSSL_cleanse(mnemonic->data(), mnemonic->size());
  return w;
}

std::optional<HDWallet> NewHDWalletFromMnemonic(std::string_view mnemonic, std::string_view passphrase) {
  HDWallet w;
  w.mnemonic_.assign(mnemonic);
  // The seed is written straight into the wallet, so an early return below wipes it through the
  // destructor.
  if (!MnemonicToSeed(mnemonic, passphrase, w.seed_.data())) {
    LogLine("HATA: cüzdan tohumu hesaplanamadı (PBKDF2)");
    return std::nullopt;
  }
  if (Status s = NewMasterKey(w.seed_.data(), w.seed_.size(), &w.masterKey_); !s.ok()) {
    LogLine(s.message());
    return std::nullopt;
  }
  ExtendedKey addressKey;
  // The same key as DerivePath(0, 0, 0).
  if (Status s = DeriveBip44(w.masterKey_, 0, 0, 0, &addressKey); !s.ok()) {
    LogLine(s.message());
    return std::nullopt;
  }
  std::optional<varnak::PrivateKey> key = btcKeyToEcdsa(addressKey);
  if (!key) {
    LogLine("HATA: P-256 anahtarı oluşturulamadı");
    return std::nullopt;
  }
  w.privateKey_ = *key;
  w.address_ = AddressFromPublicKey(w.privateKey_.pub);
  return w;
}

std::string HDWallet::PrivateKeyStr() const { return PrivateKeyToString(privateKey_); }

std::string HDWallet::PublicKeyStr() const { return PublicKeyToString(privateKey_.pub); }

// Runs all five derivation steps from the master key and changes nothing in the wallet, so the
// same arguments give the same key each time.
std::optional<DerivedKey> HDWallet::DerivePath(uint32_t account, uint32_t change, uint32_t addressIndex) const {
  ExtendedKey leaf;
  if (Status s = DeriveBip44(masterKey_, account, change, addressIndex, &leaf); !s.ok()) {
    LogLine(s.message());
    return std::nullopt;
  }
  std::optional<varnak::PrivateKey> key = btcKeyToEcdsa(leaf);
  if (!key) {
    LogLine("HATA: P-256 anahtarı oluşturulamadı");
    return std::nullopt;
  }
  DerivedKey out;
  out.privateKey = *key;
  out.address = AddressFromPublicKey(out.privateKey.pub);
  return out;
}

std::optional<std::vector<std::string>> HDWallet::DeriveAddresses(uint32_t account, uint32_t change,
                                                                  uint32_t count) const {
  std::vector<std::string> out;
  // The reservation is capped so that a huge count does not claim its memory up front; the vector
  // still grows past 1024 when needed.
  out.reserve(std::min<uint32_t>(count, 1024));
  for (uint32_t i = 0; i < count; ++i) {
    std::optional<DerivedKey> key = DerivePath(account, change, i);
    // One failure drops the whole list instead of skipping an entry, so position i in a returned
    // list is always address index i. A count of 0 gives an empty list.
    if (!key) return std::nullopt;
    out.push_back(std::move(key->address));
  }
  return out;
}

// The text contains the mnemonic and private key in the clear and must be handled as a secret. A
// passphrase is not included, so a wallet made with one cannot be rebuilt from this mnemonic
// alone.
std::string HDWallet::MarshalJSON() const {
  JsonWriter w;
  w.BeginObject()
      .Key("mnemonic").String(mnemonic_)
      .Key("private_key").String(PrivateKeyStr())
      .Key("public_key").String(PublicKeyStr())
      .Key("blockchain_address").String(address_)
      .EndObject();
  return w.Take();
}

wallet::UnsignedTransaction HDWallet::CreateTransaction(std::string recipientAddress, int64_t value) const {
  return wallet::NewTransaction(privateKey_, privateKey_.pub, address_, std::move(recipientAddress), value);
}

}  // namespace varnak
