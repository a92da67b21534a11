// The HD wallet: a BIP-39 mnemonic and passphrase give a seed, the seed a
// BIP-32 key tree over secp256k1, and the key at m/44'/0'/account'/change/index
// is mapped into a P-256 scalar, the chain's signing key. The secp256k1 keys
// serve only inside the derivation, so the addresses belong to this chain only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "wallet/bip32.h"
#include "wallet/bip39.h"
#include "wallet/wallet.h"

namespace varnak {

// A key of the tree at one path, mapped into P-256.
struct DerivedKey {
  std::string address;
  varnak::PrivateKey privateKey;
  // The public half of privateKey (the same key object serves as both).
  const varnak::PublicKey& publicKey() const { return privateKey.pub; }
};

// Built once and never changed, so many threads may read one wallet at once.
// The seed, the master key, the private scalar and the mnemonic are wiped when
// the wallet goes away; the seed and the master key are never written out.
class HDWallet {
 public:
  HDWallet(const HDWallet&) = default;
  HDWallet& operator=(const HDWallet&) = default;
  HDWallet(HDWallet&&) = default;
  HDWallet& operator=(HDWallet&&) = default;
  ~HDWallet();

  const std::array<uint8_t, BIP39_SEED_SIZE>& Seed() const { return seed_; }
  // Exactly as handed to the constructor: not normalised here.
  const std::string& Mnemonic() const { return mnemonic_; }
  const ExtendedKey& MasterKey() const { return masterKey_; }
  // The key of the wallet's first address, m/44'/0'/0'/0/0.
  const varnak::PrivateKey& PrivateKey() const { return privateKey_; }
  const varnak::PublicKey& PublicKey() const { return privateKey_.pub; }
  const std::string& BlockchainAddress() const { return address_; }

  // Lower-case hex of D's minimal big-endian bytes: 64 digits normally, fewer
  // when the top bytes of D are zero.
  std::string PrivateKeyStr() const;
  // X then Y, always 64 zero-padded lower-case hex digits each.
  std::string PublicKeyStr() const;

  // The key at m/44'/0'/account'/change/addressIndex, derived afresh from the
  // master key. The account is hardened with 32-bit wrap-around (an account of
  // 2^31 or more lands in the unhardened range); change and addressIndex are
  // used as given, so values of 2^31 or more select hardened children.
  // nullopt (with a log line) in the standard's invalid-child case.
  std::optional<DerivedKey> DerivePath(uint32_t account, uint32_t change, uint32_t addressIndex) const;

  // The addresses of DerivePath(account, change, i) for i = 0 .. count-1, in
  // order; nullopt if any of them cannot be derived.
  std::optional<std::vector<std::string>> DeriveAddresses(uint32_t account, uint32_t change, uint32_t count) const;

  // {"mnemonic":...,"private_key":...,"public_key":...,"blockchain_address":...}
  std::string MarshalJSON() const;

  // A plain payment of value base units from the wallet's first address, fee
  // 0, stamped now.
  wallet::UnsignedTransaction CreateTransaction(std::string recipientAddress, int64_t value) const;

 private:
  HDWallet() = default;
  friend std::optional<HDWallet> NewHDWalletFromMnemonic(std::string_view mnemonic, std::string_view passphrase);

  std::array<uint8_t, BIP39_SEED_SIZE> seed_{};
  std::string mnemonic_;
  ExtendedKey masterKey_;
  varnak::PrivateKey privateKey_;
  std::string address_;
};

// A wallet of 256 bits of fresh entropy (24 words) and an empty passphrase.
// nullopt, after logging the reason, when the random source or the derivation
// fails; the caller gives up (start-up ends the process, a request is dropped).
std::optional<HDWallet> NewHDWallet();

// The wallet of a mnemonic and passphrase, both used byte for byte. The
// mnemonic is not validated: any text gives a wallet. nullopt, after logging
// the reason, only in the standard's invalid-key cases (negligible chance);
// the caller treats that as fatal for its operation.
std::optional<HDWallet> NewHDWalletFromMnemonic(std::string_view mnemonic, std::string_view passphrase = "");

// Maps a BIP-32 private key into P-256: with k its 32 bytes read big-endian and
// n the P-256 order, D = (k mod (n-1)) + 1, which always lies in 1 .. n-1.
// nullopt only if the key library fails.
std::optional<varnak::PrivateKey> btcKeyToEcdsa(const ExtendedKey& key);

}  // namespace varnak
