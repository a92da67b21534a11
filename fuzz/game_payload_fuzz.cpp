// The payloads of land and item transactions, as a client writes them. An
// accepted payload comes back unchanged and carries what its rule demands.
#include "core/json_reader.h"
#include "fuzz_support.h"
#include "ledger/game.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto land = parseLandPayload(text)) FUZZ_CHECK(*land == text);
  if (auto mint = parseItemMintPayload(text)) {
    FUZZ_CHECK(*mint == text);
    FUZZ_CHECK(text.size() <= MAX_PAYLOAD_BYTES);
  }
  if (auto transfer = parseItemTransferPayload(text)) FUZZ_CHECK(*transfer == text);
  (void)isValidItemKind(text);
  (void)isHex64(text);
  return 0;
}
