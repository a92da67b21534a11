// The one percent-encoder both HTTP sides use: which bytes each set keeps.
#include "net/url_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace varnak {
namespace {

TEST(PercentEncode, EachSetKeepsOnlyItsBytes) {
  // Ends with two control bytes and the two UTF-8 bytes of one letter, which all four sets escape
  // byte by byte. A space shows the difference: %20 in a path, + in a query component, unchanged
  // in a header value.
  const std::string tricky = "a Z/?#%~-_.:@=+,;$&\"<>\\^`{|}'!*()[]\x01\x7f\xc3\xbc";
  struct Case {
    PercentSet set;
    std::string want;
  };
  const Case cases[] = {
      {PercentSet::kPath,
       "a%20Z/%3F%23%25~-_.:@=+,;$&%22%3C%3E%5C%5E%60%7B%7C%7D%27%21%2A%28%29%5B%5D%01%7F%C3%BC"},
      {PercentSet::kQueryComponent,
       "a+Z%2F%3F%23%25~-_.%3A%40%3D%2B%2C%3B%24%26%22%3C%3E%5C%5E%60%7B%7C%7D%27%21%2A%28%29%5B%5D%01%7F%C3%BC"},
      {PercentSet::kRequestTarget,
       "a%20Z/?#%~-_.:@=+,;$&%22%3C%3E%5C%5E%60%7B%7C%7D'!*()[]%01%7F%C3%BC"},
      {PercentSet::kHeaderValue, "a Z/?#%~-_.:@=+,;$&\"<>\\^`{|}'!*()[]%01%7F%C3%BC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.set));
    EXPECT_EQ(PercentEncode(tricky, c.set), c.want);
  }
}

TEST(PercentEncode, QueryComponentRoundTripsThroughTheDecoder) {
  const std::string texts[] = {"", "a b+c", "100%", "x=1&y=2;z", std::string("\x00\xff", 2)};
  // The first text with both a space and a plus must go out as a+b%2Bc, or the two would decode
  // alike. The last needs its length given because it starts with a zero byte.
  for (const auto& text : texts) {
    std::string back;
    ASSERT_TRUE(UnescapeQueryComponent(QueryEscape(text), &back)) << text;
    EXPECT_EQ(back, text);
  }
}

}  // namespace
}  // namespace varnak
