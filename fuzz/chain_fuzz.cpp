// A whole chain as a peer sends it to "/submit" or answers on "/chain": the
// decoder, then full validation of whatever decodes (validation reads only the
// fork heights and the clock).
#include "fuzz_support.h"
#include "ledger/blockchain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  ChainList chain;
  if (!DecodeChainJSON(fuzz::AsText(data, size), &chain).ok()) return 0;
  (void)ValidChainWithOracle(chain, std::nullopt);
  ChainList again;
  FUZZ_CHECK(DecodeChainJSON(EncodeChainJSON(chain), &again, /*allow_trailing=*/false).ok());
  FUZZ_CHECK(again.size() == chain.size());
  return 0;
}
