#include "tools/genchain.h"

#include <optional>
#include <string_view>
#include <utility>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "ledger/forks.h"
#include "ledger/transaction.h"
#include "support/chain_builder.h"

namespace varnak::genchain {
namespace {

// One leading zero hexadecimal digit: the easiest proof a block can carry.
constexpr int64_t LOWEST_DIFFICULTY = 1;

std::optional<PrivateKey> DerivedKey(const std::string& seed, std::string_view role) {
  return PrivateKeyFromScalar(Sha256(seed + "/" + std::string(role)));
}

// The tool's own limit, with the variable that lifts it; the builder checks
// the rest of the options.
Status CheckOptions(const Options& o) {
  if (o.blocks >= 1 && o.blocks - 1 >= economyForkHeight()) {
    return Status::Error("a chain of " + std::to_string(o.blocks) + " blocks reaches the economy fork height " +
                         std::to_string(economyForkHeight()) + ": set VARNAK_ECONOMY_FORK_HEIGHT to at least " +
                         std::to_string(o.blocks) + " for the generator and the node");
  }
  return Status::Ok();
}

// The generator's chain in the builder's terms: every block mined by the
// miner key at the lowest difficulty (its real search time recorded), the
// payments from the miner to the payee.
Status BuilderOptions(const Options& o, testing::ChainOptions* out, Summary* names) {
  if (Status st = CheckOptions(o); !st) return st;
  const std::optional<PrivateKey> minerKey = DerivedKey(o.seed, "miner");
  const std::optional<PrivateKey> payeeKey = DerivedKey(o.seed, "payee");
  if (!minerKey || !payeeKey) return Status::Error("the seed derives no valid key; choose another seed");
  const testing::Account miner = testing::Account::FromKey(*minerKey);
  const std::string payee = AddressFromPublicKey(payeeKey->pub);

  testing::ChainOptions c;
  c.blocks = o.blocks;
  c.rewardAddresses = {miner.address};
  c.firstTimestamp = o.startNs != 0 ? o.startNs : NowNanos() - o.blocks * o.spacingNs;
  c.spacingNs = o.spacingNs;
  c.difficulty = [](int64_t) { return LOWEST_DIFFICULTY; };
  c.refuseEconomyFork = true;
  c.miningTimeNs = testing::kMeasuredMiningTime;
  c.paymentEvery = o.paymentEvery;
  c.paymentsPerBlock = o.paymentsPerBlock;
  c.paymentValue = o.paymentValue;
  c.paymentFee = o.paymentFee;
  c.payers = {miner};
  c.payees = {payee};
  names->minerAddress = miner.address;
  names->payeeAddress = payee;
  *out = std::move(c);
  return Status::Ok();
}

void Fill(const testing::ChainSummary& built, Summary* s) {
  s->payments = built.payments;
  s->minerBalance = built.Balance(s->minerAddress);
  s->payeeBalance = built.Balance(s->payeeAddress);
  s->bytes = built.bytes;
}

}  // namespace

Status Generate(const Options& options, const std::function<void(const BlockPtr&)>& sink, Summary* summary) {
  testing::ChainOptions c;
  Summary out;
  if (Status st = BuilderOptions(options, &c, &out); !st) return st;
  testing::ChainSummary built;
  if (Status st = testing::BuildChain(c, sink, &built); !st) return st;
  Fill(built, &out);
  if (summary) *summary = std::move(out);
  return Status::Ok();
}

Status WriteChainFile(const Options& options, std::FILE* out, Summary* summary) {
  testing::ChainOptions c;
  Summary s;
  if (Status st = BuilderOptions(options, &c, &s); !st) return st;
  testing::ChainSummary built;
  if (Status st = testing::BuildChainFile(c, out, &built); !st) return st;
  Fill(built, &s);
  if (summary) *summary = std::move(s);
  return Status::Ok();
}

}  // namespace varnak::genchain
