// The payloads of land and item transactions, as a client writes them. An
// accepted payload gives the field its rule demands: a claimable cell, an item
// kind, an item id.
#include "fuzz_support.h"
#include "ledger/game.h"
#include "ledger/h3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  const std::string_view text = fuzz::AsText(data, size);
  const bool fits = !text.empty() && text.size() <= MAX_PAYLOAD_BYTES;
  if (auto cell = parseLandPayload(text)) {
    FUZZ_CHECK(fits);
    FUZZ_CHECK(IsValidH3Cell(*cell, H3_CLAIM_RESOLUTION));
  }
  if (auto kind = parseItemMintPayload(text)) {
    FUZZ_CHECK(fits);
    FUZZ_CHECK(isValidItemKind(*kind));
  }
  if (auto id = parseItemTransferPayload(text)) {
    FUZZ_CHECK(fits);
    FUZZ_CHECK(isHex64(*id));
  }
  return 0;
}
