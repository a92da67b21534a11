// Amount texts as a user types them. Every accepted amount is written back by
// FormatVARNAK and read again to the same units.
#include "core/amount.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  const auto [units, status] = ParseVARNAK(fuzz::AsText(data, size));
  if (!status.ok()) {
    FUZZ_CHECK(units == 0);
    FUZZ_CHECK(!status.message().empty());
    return 0;
  }
  FUZZ_CHECK(units >= 0);
  const auto again = ParseVARNAK(FormatVARNAK(units));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.units == units);
  return 0;
}
