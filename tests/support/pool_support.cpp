/*
 * Reduces transactions to their hash texts, so one made from arguments can be looked for among
 * pool entries; a null pool gives an empty list.
 */
#include "support/pool_support.h"

#include "crypto/keys.h"
#include "ledger/transaction.h"

namespace varnak::testing {

std::string HashOf(const TxArgs& tx) {
  return tx.Record()->HashStr();
}

std::vector<std::string> PoolHashes(Blockchain& bc) {
  std::vector<std::string> out;
  if (auto pool = bc.TransactionPool())
    for (const auto& t : *pool) out.push_back(t->HashStr());
  return out;
}

}  // namespace varnak::testing
