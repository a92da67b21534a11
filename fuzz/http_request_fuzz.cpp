// A request head as a client sends it, read as a connection reads it; then the
// query and body-limit lookups a handler makes on it.
#include "fuzz_support.h"
#include "net/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  HttpRequest req;
  // A small header limit lets the fuzzer reach the over-limit refusal.
  if (!ParseRequestHead(fuzz::AsText(data, size), &req, 4096)) return 0;
  FUZZ_CHECK(!req.method.empty());
  FUZZ_CHECK(req.host == req.headers.Get("Host"));
  (void)req.QueryValue("blockchain_address");
  (void)req.QueryValue(req.query);
  const uint64_t limit = limitBody(req.path);
  // Only the block push route has a limit of its own.
  FUZZ_CHECK(limit == LARGE_BODY_LIMIT || limit == SMALL_BODY_LIMIT ||
             (limit == BLOCK_PUSH_BODY_LIMIT && req.path == "/blocks"));
  return 0;
}
