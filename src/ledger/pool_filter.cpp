// Bringing the pool back in line with the chain after the chain changed.
#include <map>
#include <set>

#include "core/amount.h"
#include "core/log.h"
#include "ledger/blockchain.h"
#include "ledger/kind_rules.h"

namespace varnak {

void Blockchain::prunePoolLocked(const std::function<bool(const Hash32&)>& inChain) {
  std::vector<TransactionPtr> kept;
  kept.reserve(transactionPool.size());
  for (auto& t : transactionPool)
    if (!inChain(t->Hash())) kept.push_back(std::move(t));
  transactionPool = std::move(kept);
  publishTipLocked();
}

void Blockchain::filterPoolByBalanceLocked() {
  using Wide = __int128;
  std::map<std::string, Wide> spent;
  std::set<std::string> touched;
  Wide keptPlay = 0;
  std::vector<TransactionPtr> kept;
  const Wide budget = static_cast<Wide>(gamePoolForHeight(static_cast<int64_t>(chain.size()))) + game.gamePoolAccrued;
  for (auto& t : transactionPool) {
    const TxKind kind = ParseTxKind(t->TxType());
    switch (kind) {
      case TxKind::kPlayReward:
        if (budget < static_cast<Wide>(game.playMinted) + keptPlay + t->Value()) {
          Logf("Havuzdan elendi (oyun bütçesi aşımı): {} VARNAK", FormatVARNAK(t->Value()));
          continue;
        }
        keptPlay += t->Value();
        kept.push_back(t);
        continue;
      case TxKind::kClaimHex:
      case TxKind::kTransferHex: {
        auto cell = parseLandPayload(t->Payload());
        if (!cell || touched.count(*cell)) continue;
        auto owner = game.landOwner.find(*cell);
        if (kind == TxKind::kClaimHex) {
          if (owner != game.landOwner.end()) {
            Logf("Havuzdan elendi (hücre sahiplenilmiş): {}", *cell);
            continue;
          }
        } else {
          auto capital = game.capitalOf.find(t->Sender());
          if (owner == game.landOwner.end() || owner->second != t->Sender() ||
              (capital != game.capitalOf.end() && capital->second == *cell)) {
            Logf("Havuzdan elendi (devir geçersiz): {}", *cell);
            continue;
          }
        }
        touched.insert(*cell);
        break;
      }
      case TxKind::kPayment:
      case TxKind::kMintItem:
      case TxKind::kTransferItem:
      case TxKind::kUnknown:
        break;
    }
    const Wide available = static_cast<Wide>(calculateTotalAmountLocked(t->Sender())) - spent[t->Sender()];
    const Wide cost = static_cast<Wide>(t->Value()) + t->Fee();
    if (available < cost) {
      Logf("Havuzdan elendi (yetersiz bakiye): {} -> {} ({} VARNAK)", t->Sender(), t->Recipient(),
           FormatVARNAK(t->Value()));
      continue;
    }
    spent[t->Sender()] += cost;
    kept.push_back(t);
  }
  transactionPool = std::move(kept);
  publishTipLocked();
}

}  // namespace varnak
