// A checkpoint as a peer answers it on "/checkpoint", checked against a fixed
// authority key. A fuzzer cannot forge the signature, so none verifies.
#include "crypto/keys.h"
#include "fuzz_support.h"
#include "ledger/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  static const PrivateKey authority = GeneratePrivateKey();
  Checkpoint cp;
  if (!cp.UnmarshalJSON(fuzz::AsText(data, size)).ok()) return 0;
  FUZZ_CHECK(!cp.Verify(authority.pub));
  (void)cp.Verify(std::nullopt);
  Checkpoint again;
  FUZZ_CHECK(again.UnmarshalJSON(cp.MarshalJSON()).ok());
  FUZZ_CHECK(again.Height == cp.Height && again.BlockHash == cp.BlockHash && again.Signature == cp.Signature);
  return 0;
}
