// Validation of a whole chain received from elsewhere. The ledger's entry
// points (Blockchain::ValidChain, ValidChainWithOracle) are declared in
// blockchain.h; this header adds the form with an explicit clock reading, so
// the two-hour rule for block timestamps can be judged at a chosen moment.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/keys.h"
#include "ledger/block.h"

namespace varnak {

// The whole-chain test, with nowNS (nanoseconds since 1970) standing in for
// the validating node's clock: from the economy fork on a block may lie at
// most MAX_FUTURE_NS ahead of nowNS. oracle is the key play rewards must be
// signed with; none makes every play reward invalid. Pure: reads only its
// arguments and the two fork heights; logs nothing and takes no lock.
bool ValidChainWithOracleAt(const ChainList& candidate, const std::optional<PublicKey>& oracle, int64_t nowNS);

// Validation remembers, by transaction hash, the signatures it has found
// valid, so a chain seen again costs no ECDSA work for them. Tests and
// benchmarks that measure the first validation forget them first.
void ForgetVerifiedSignaturesForTest();

}  // namespace varnak
