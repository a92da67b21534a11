// Shared helpers for ledger tests: real keys (Account, from
// support/chain_builder.h), real signatures, a ledger in a temporary directory
// with low fork heights and difficulty 1, blocks mined by the ledger itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/keys.h"
#include "ledger/blockchain.h"
#include "ledger/forks.h"
#include "support/chain_builder.h"  // Account

namespace varnak::testing {

// A transaction from `sender` signed with `key` over the ledger's signing
// payload (timestamp 0: now).
inline TxArgs SignedBy(const PrivateKey& key, const std::string& sender, const std::string& recipient, int64_t value,
                       int64_t fee = 0, const std::string& type = "", const std::string& payload = "",
                       int64_t timestamp = 0) {
  TxArgs tx;
  tx.sender = sender;
  tx.recipient = recipient;
  tx.value = value;
  tx.fee = fee;
  tx.timestamp = timestamp ? timestamp : NowNanos();
  tx.txType = type;
  tx.payload = payload;
  tx.publicKey = key.pub;
  const std::string msg = TransactionSigningPayload(tx.sender, tx.recipient, value, fee, tx.timestamp, type, payload);
  tx.signature = *Sign(key, Sha256(msg));
  return tx;
}

// A transaction signed by `from` over the ledger's signing payload.
inline TxArgs Signed(const Account& from, const std::string& recipient, int64_t value, int64_t fee = 0,
                     const std::string& type = "", const std::string& payload = "", int64_t timestamp = 0) {
  return SignedBy(from.key, from.address, recipient, value, fee, type, payload, timestamp);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/varnak-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fork heights for a test; restored afterwards.
class ForkHeights {
 public:
  ForkHeights(int64_t game, int64_t economy) { ResetForkHeightsForTest(game, economy); }
  ~ForkHeights() { ResetForkHeightsForTest(); }
};

// A ledger owned by `miner`, at difficulty 1, not persisted unless a file is given.
inline std::shared_ptr<Blockchain> NewLedger(const std::string& miner, const std::string& file = "") {
  auto bc = Blockchain::NewBlockchainWithPersistence(miner, 5001, file);
  bc->SetCurrentDifficultyForTest(1);
  return bc;
}

// Mines n blocks at difficulty 1.
inline void MineBlocks(Blockchain& bc, int n) {
  for (int i = 0; i < n; ++i) {
    bc.SetCurrentDifficultyForTest(1);
    ASSERT_TRUE(bc.Mining());
  }
}

}  // namespace varnak::testing
