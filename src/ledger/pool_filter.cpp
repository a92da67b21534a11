// Bringing the pool back in line with the chain after the chain changed.
#include <set>

#include "core/log.h"
#include "ledger/blockchain.h"
#include "ledger/state_overlay.h"
#include "ledger/tx_rules.h"

namespace varnak {

void Blockchain::prunePoolLocked(const std::function<bool(const Hash32&)>& inChain) {
  pool.Update([&](std::vector<TransactionPtr>& txs) {
    const size_t before = txs.size();
    std::erase_if(txs, [&](const TransactionPtr& t) { return inChain(t->Hash()); });
    return txs.size() != before;
  });
  publishTipLocked();
}

// Every pool transaction is judged again, in pool order, by the transaction
// rules for the next block, against the new tip's state with the effect of
// the transactions kept before it: an earlier transaction takes precedence
// over a later one of the same sender, cell or item. As in the pool, only
// confirmed coins are spendable. Of two waiting operations on one cell the
// later one leaves, with its line, as admission refuses it.
void Blockchain::filterPoolByBalanceLocked() {
  const int64_t nextHeight = static_cast<int64_t>(chain.size());
  StateOverlay state(balances, game, gameOraclePublicKey, nextHeight, StateOverlay::Received::kNotSpendable);
  std::set<std::string> touchedCells;
  std::vector<std::string> dropLines;
  pool.Update([&](std::vector<TransactionPtr>& txs) {
    std::vector<TransactionPtr> kept;
    kept.reserve(txs.size());
    for (auto& t : txs) {
      PublicKey key;
      const TxFields fields = TxFields::OfPooled(*t, &key);
      TxSubject subject;
      TxRefusal r = CheckTxFields(fields, nextHeight, &subject);
      if (r == TxRefusal::kNone && (subject.kind == TxKind::kClaimHex || subject.kind == TxKind::kTransferHex)) {
        if (touchedCells.count(subject.cell)) {
          CountPoolDrop(TxRefusal::kLandPending);
          dropLines.push_back(PoolDropLogLine(TxRefusal::kLandPending, *t, subject));
          continue;
        }
        const TxRefusal land = CheckTxState(fields, subject, state);
        // A cell whose land tests passed stays taken for this pass even when the
        // sender then cannot pay.
        if (land != TxRefusal::kLandOwned && land != TxRefusal::kLandNotSenders && land != TxRefusal::kCapitalTransfer)
          touchedCells.insert(subject.cell);
        r = land;
      } else if (r == TxRefusal::kNone) {
        r = CheckTxState(fields, subject, state);
      }
      if (r != TxRefusal::kNone) {
        CountPoolDrop(r);
        dropLines.push_back(PoolDropLogLine(r, *t, subject));
        continue;
      }
      ApplyTx(fields, subject, subject.kind == TxKind::kMintItem ? t->HashStr() : std::string(), state);
      kept.push_back(std::move(t));
    }
    const bool changed = kept.size() != txs.size();
    txs = std::move(kept);
    return changed;
  });
  for (const auto& line : dropLines) LogLine(line);
  publishTipLocked();
}

}  // namespace varnak
