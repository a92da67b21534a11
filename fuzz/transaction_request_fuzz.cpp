// The node API's transaction body and the ledger's transaction record, as a
// client or peer sends them. A request that decodes is written back and read
// again to the same fields.
#include "fuzz_support.h"
#include "ledger/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  const std::string_view text = fuzz::AsText(data, size);
  TransactionRequest req;
  if (req.UnmarshalJSON(text).ok()) {
    (void)req.Validate();
    TransactionRequest again;
    FUZZ_CHECK(again.UnmarshalJSON(req.MarshalJSON()).ok());
    FUZZ_CHECK(again.Value == req.Value && again.Fee == req.Fee && again.Timestamp == req.Timestamp);
    FUZZ_CHECK(again.Type == req.Type && again.Payload == req.Payload);
  }
  Transaction tx;
  if (tx.UnmarshalJSON(text).ok()) {
    (void)tx.MarshalJSON();
    (void)tx.HashStr();
  }
  return 0;
}
