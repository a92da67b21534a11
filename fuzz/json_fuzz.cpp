// The strict JSON reader on any bytes: both the whole-text form (chain file)
// and the first-value form (HTTP bodies). A text the reader accepts whole is
// also accepted as a first value, with the same result type.
#include "core/json_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  const std::string_view text = fuzz::AsText(data, size);
  JsonValue whole;
  const bool wholeOk = ParseJson(text, &whole).ok();
  JsonValue first;
  const bool firstOk = ParseJson(text, &first, /*allow_trailing=*/true).ok();
  if (wholeOk) {
    FUZZ_CHECK(firstOk);
    FUZZ_CHECK(whole.type == first.type);
  }
  return 0;
}
