// Validation of a whole chain from elsewhere: replayed from an empty state,
// every link, proof, reward and transaction must hold. Answers only true or
// false; logs nothing and takes no lock.
#include <map>
#include <set>
#include <unordered_set>

#include "ledger/blockchain.h"
#include "ledger/forks.h"

namespace varnak {
namespace {

using Wide = __int128;

struct chainWalkState {
  std::map<std::string, Wide> balances;
  std::map<std::string, std::string> landOwner;
  std::map<std::string, std::string> capitalOf;
  std::map<std::string, std::string> itemOwner;
  std::unordered_set<std::string> seenTx;
  Wide minted = 0;
  Wide budget = 0;
};

bool validateChainTx(const Transaction& t, int64_t height, const std::optional<PublicKey>& oracle,
                     chainWalkState& st) {
  if (t.Timestamp() <= 0 || t.Fee() < 0) return false;
  if (t.SenderPublicKey().size() != 128 || t.SignatureText().size() != 128 || t.Payload().size() > MAX_PAYLOAD_BYTES)
    return false;
  const std::string& type = t.TxType();
  if (!type.empty() && height < gameForkHeight()) return false;
  const PublicKey key = PublicKeyFromString(t.SenderPublicKey());
  if (!Verify(key, Sha256(t.SigningPayload()), SignatureFromString(t.SignatureText()))) return false;

  auto keyIsSender = [&] { return AddressFromPublicKey(key) == t.Sender(); };
  std::optional<std::string> cell;
  std::optional<std::string> item;
  if (type.empty()) {
    if (!t.Payload().empty() || t.Value() < 1 || !keyIsSender()) return false;
  } else if (type == "claim_hex") {
    if (t.Value() != CLAIM_FEE || t.Recipient() != BURN_ADDRESS || !keyIsSender()) return false;
    cell = parseLandPayload(t.Payload());
    if (!cell || st.landOwner.count(*cell)) return false;
  } else if (type == "mint_item") {
    if (t.Value() != MINT_FEE || t.Recipient() != BURN_ADDRESS || !keyIsSender()) return false;
    if (!parseItemMintPayload(t.Payload())) return false;
  } else if (type == "transfer_hex") {
    if (t.Value() != 0 || !keyIsSender() || !IsValidAddress(t.Recipient())) return false;
    cell = parseLandPayload(t.Payload());
    if (!cell) return false;
    auto owner = st.landOwner.find(*cell);
    if (owner == st.landOwner.end() || owner->second != t.Sender()) return false;
    auto capital = st.capitalOf.find(t.Sender());
    if (capital != st.capitalOf.end() && capital->second == *cell) return false;
  } else if (type == "transfer_item") {
    if (t.Value() != 0 || !keyIsSender() || !IsValidAddress(t.Recipient())) return false;
    item = parseItemTransferPayload(t.Payload());
    if (!item) return false;
    auto owner = st.itemOwner.find(*item);
    if (owner == st.itemOwner.end() || owner->second != t.Sender()) return false;
  } else if (type == "play_reward") {
    if (t.Sender() != GAME_ORACLE_SENDER || !oraclePubKeyMatches(key, oracle) || t.Value() < 1 || t.Fee() != 0 ||
        !IsValidAddress(t.Recipient()))
      return false;
    if (st.minted + t.Value() > st.budget) return false;
    st.minted += t.Value();
    st.balances[t.Recipient()] += t.Value();
    return true;
  } else {
    return false;
  }

  Wide& from = st.balances[t.Sender()];
  const Wide after = from - (static_cast<Wide>(t.Value()) + t.Fee());
  if (after < 0) return false;
  from = after;
  st.balances[t.Recipient()] += t.Value();

  if (type == "claim_hex") {
    st.landOwner[*cell] = t.Sender();
    st.capitalOf.emplace(t.Sender(), *cell);
  } else if (type == "transfer_hex") {
    st.landOwner[*cell] = t.Recipient();
  } else if (type == "mint_item") {
    st.itemOwner[t.HashStr()] = t.Sender();
  } else if (type == "transfer_item") {
    st.itemOwner[*item] = t.Recipient();
  }
  return true;
}

}  // namespace

bool Blockchain::ValidChain(const ChainList& candidate) {
  if (candidate.empty()) return false;
  std::optional<PublicKey> oracle;
  {
    // The oracle key is installed once at assembly; copy it without holding
    // the lock through the walk.
    std::lock_guard<std::mutex> lock(mux);
    oracle = gameOraclePublicKey;
  }
  return ValidChainWithOracle(candidate, oracle);
}

bool ValidChainWithOracle(const ChainList& candidate, const std::optional<PublicKey>& oracle) {
  if (candidate.empty()) return false;
  chainWalkState st;
  const int64_t nowNS = NowNanos();
  if (!candidate[0]->Transactions().empty()) return false;
  const int64_t gameFork = gameForkHeight();
  for (size_t idx = 1; idx < candidate.size(); ++idx) {
    const Block& b = *candidate[idx];
    const int64_t i = static_cast<int64_t>(idx);
    if (b.PreviousHash() != candidate[idx - 1]->Hash()) return false;
    if (i >= economyForkHeight()) {
      if (b.Difficulty() != expectedDifficulty(candidate, i)) return false;
      if (!timestampLegal(std::span<const BlockPtr>(candidate.data(), idx), b.Timestamp(), nowNS)) return false;
    }
    if (!blockPoWValid(b, i)) return false;
    if (i >= gameFork) st.budget += gamePoolForHeight(i);
    int rewards = 0;
    Wide rewardValue = 0;
    Wide fees = 0;
    for (const auto& t : b.Transactions()) {
      if (i >= gameFork && !st.seenTx.insert(t->HashStr()).second) return false;
      if (t->Sender() == MINING_SENDER) {
        if (!t->SenderPublicKey().empty() || !t->SignatureText().empty() || !t->TxType().empty() ||
            !t->Payload().empty() || t->Fee() != 0)
          return false;
        st.balances[t->Recipient()] += t->Value();
        ++rewards;
        rewardValue = t->Value();
        continue;
      }
      if (!validateChainTx(*t, i, oracle, st)) return false;
      fees += t->Fee();
    }
    if (rewards != 1 || rewardValue != static_cast<Wide>(minerRewardForHeight(i)) + fees) return false;
  }
  return true;
}

}  // namespace varnak
