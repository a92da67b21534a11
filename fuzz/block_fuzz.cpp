// A block as a peer sends it. A block that decodes is written back, and the
// written form decodes to a block with the same hash.
#include "fuzz_support.h"
#include "ledger/block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  Block block;
  if (!block.UnmarshalJSON(fuzz::AsText(data, size)).ok()) return 0;
  const std::string written = block.MarshalJSON();
  Block again;
  FUZZ_CHECK(again.UnmarshalJSON(written).ok());
  FUZZ_CHECK(again.MarshalJSON() == written);
  FUZZ_CHECK(again.HashStr() == block.HashStr());
  return 0;
}
