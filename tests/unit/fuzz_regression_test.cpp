// The pure entry points the fuzz targets drive, and every input a fuzz target
// found that once broke a reader (kept here so the fault cannot return).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/json_reader.h"
#include "ledger/transaction.h"

#include "net/http_server.h"

namespace varnak {
namespace {

struct HeadCase {
  const char* name;
  std::string bytes;
  uint64_t limit;
  bool ok;
  std::string method, path, rawPath, query, host;
};

TEST(ParseRequestHead, ReadsTheHeadAsAConnectionDoes) {
  const std::string big(200, 'a');
  const HeadCase cases[] = {
      {"origin_form", "GET /a%20b?x=1&y HTTP/1.1\r\nHost: h:5001\r\nX-A: 1\r\n\r\n", MAX_HEADER_BYTES, true, "GET",
       "/a b", "/a%20b", "x=1&y", "h:5001"},
      {"absolute_form", "PUT http://peer:5001/consensus?q HTTP/1.1\r\nHost: peer\r\n\r\n", MAX_HEADER_BYTES, true,
       "PUT", "/consensus", "/consensus", "q", "peer"},
      {"body_follows", "POST /transactions HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", MAX_HEADER_BYTES, true, "POST",
       "/transactions", "/transactions", "", ""},
      {"no_blank_line", "GET / HTTP/1.1\r\nHost: h\r\n", MAX_HEADER_BYTES, false, "", "", "", "", ""},
      {"malformed_escape", "GET /%zz HTTP/1.1\r\n\r\n", MAX_HEADER_BYTES, false, "", "", "", "", ""},
      {"not_a_target", "GET chain HTTP/1.1\r\n\r\n", MAX_HEADER_BYTES, false, "", "", "", "", ""},
      {"bad_start_line", "GARBAGE\r\n\r\n", MAX_HEADER_BYTES, false, "", "", "", "", ""},
      {"over_the_limit", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 64, false, "", "", "", "", ""},
      {"empty", "", MAX_HEADER_BYTES, false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    ASSERT_EQ(ParseRequestHead(c.bytes, &r, c.limit), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawPath, c.rawPath);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.host, c.host);
    EXPECT_TRUE(r.body.empty());
  }
}

// Nesting: the reader takes 10001 levels (depth 0 to 10000), which fit the default stack of any
// thread the node runs a reader on; deeper texts are refused, never a crash.
// (An instrumented build overflowed its stack at 9999 levels; scripts/fuzz
// gives such builds a larger stack.)
TEST(JsonNesting, DeepTextsParseToTheLimitAndFailBeyondIt) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays_at_the_limit", std::string(10001, '[') + std::string(10001, ']'), true},
      {"arrays_beyond_the_limit", std::string(10002, '[') + std::string(10002, ']'), false},
      {"unclosed_arrays", std::string(100000, '['), false},
      {"objects_beyond_the_limit", [] {
         std::string t;
         for (int i = 0; i < 10002; ++i) t += "{\"a\":";
         return t + "1" + std::string(10002, '}');
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a thread of its own, as a request handler parses a body.
    bool ok = !c.ok;
    std::thread([&] {
      JsonValue v;
      ok = ParseJson(c.text, &v, true).ok();
    }).join();
    EXPECT_EQ(ok, c.ok);
  }
  TransactionRequest r;
  const std::string deepUnknown =
      "{\"value\":7,\"x\":" + std::string(9990, '[') + std::string(9990, ']') + "}";
  ASSERT_TRUE(r.UnmarshalJSON(deepUnknown).ok());
  EXPECT_EQ(r.Value, 7);
}

}  // namespace
}  // namespace varnak
