// Amount texts: what users type in, and what balances and logs show.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/amount.h"
#include "core/log.h"

namespace varnak {
namespace {

constexpr char kEmpty[] = "boş tutar";
constexpr char kNegative[] = "negatif tutar geçersiz";
constexpr char kTooManyDecimals[] = "en fazla 8 ondalık hane desteklenir";
constexpr char kTooLarge[] = "tutar çok büyük";
std::string Invalid(const std::string& quoted) { return "geçersiz tutar: " + quoted; }

struct ParseCase {
  std::string text;
  int64_t units;       // expected when error is empty
  std::string error;   // expected message, empty for success
};

void ExpectParse(const ParseCase& c) {
  const auto [units, status] = ParseVARNAK(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(status.ok()) << "[" << c.text << "] " << status.message();
    EXPECT_EQ(units, c.units) << "[" << c.text << "]";
  } else {
    EXPECT_FALSE(status.ok()) << "[" << c.text << "] gave " << units;
    EXPECT_EQ(status.message(), c.error) << "[" << c.text << "]";
    EXPECT_EQ(units, 0) << "[" << c.text << "]";
  }
}

TEST(ParseVARNAKTest, DocumentedCases) {
  const ParseCase cases[] = {
      {" 12.5 ", 1'250'000'000, ""},
      {"+3", 300'000'000, ""},
      {".5", 50'000'000, ""},
      {"7.", 700'000'000, ""},
      {"0.12345678", 12'345'678, ""},
      {"0.123456789", 0, kTooManyDecimals},
      {"1.000000000", 0, kTooManyDecimals},
      {"-0", 0, kNegative},
      {"-1", 0, kNegative},
      {"1.-5", 0, Invalid(R"("1.-5")")},
      {"1.+5", 0, Invalid(R"("1.+5")")},
      {".-5", 0, Invalid(R"(".-5")")},
      {"1,5", 0, Invalid(R"("1,5")")},
      {"1e3", 0, Invalid(R"("1e3")")},
      {"12 5", 0, Invalid(R"("12 5")")},
      {"1.2.3", 0, Invalid(R"("1.2.3")")},
      {"46116860184.99999999", 4'611'686'018'499'999'999, ""},
      {"46116860185", 0, kTooLarge},
      {"12345678901234567890", 0, Invalid(R"("12345678901234567890")")},
      {"", 0, kEmpty},
      {" \t\r\n ", 0, kEmpty},
  };
  for (const auto& c : cases) ExpectParse(c);
}

TEST(ParseVARNAKTest, ZeroForms) {
  for (const char* text : {"0", "0.0", ".", "0.", "+0", "000", "0.00000000"}) ExpectParse({text, 0, ""});
}

TEST(ParseVARNAKTest, UnicodeWhiteSpaceIsTrimmedOtherCharactersAreNot) {
  const ParseCase cases[] = {
      {"\u00a05\u3000", 500'000'000, ""},                  // no-break space, ideographic space
      {"\u2003\u2028 1.25 \u2029\u0085", 125'000'000, ""},  // em space, separators, NEL
      {"\v\f2\u202f", 200'000'000, ""},
      {"\u2000\u200a", 0, kEmpty},
      {"\u200b5", 0, Invalid(Quote("\u200b5"))},  // zero-width space is not white space
      {"\ufeff5", 0, Invalid(R"("\ufeff5")")}, // nor is the byte-order mark
      {" - 1", 0, kNegative},                  // the sign is tested after trimming
      {" 1,5 ", 0, Invalid(R"("1,5")")},       // the message quotes the trimmed text
      {"1.5\x01", 0, Invalid(R"("1.5\x01")")},
      {std::string("\xff") + "1", 0, Invalid(R"("\xff1")")},
  };
  for (const auto& c : cases) ExpectParse(c);
}

TEST(ParseVARNAKTest, IntegerPartRules) {
  const ParseCase cases[] = {
      {"0000000000000000000000001", 100'000'000, ""},  // leading zeros beyond 20 digits
      {"+.5", 0, Invalid(R"("+.5")")},                   // a sign needs digits
      {"+", 0, Invalid(R"("+")")},
      {"++1", 0, Invalid(R"("++1")")},
      {"1+", 0, Invalid(R"("1+")")},
      {"0x10", 0, Invalid(R"("0x10")")},
      {"1_000", 0, Invalid(R"("1_000")")},
      {"\u0661", 0, Invalid("\"\u0661\"")},            // a non-ASCII digit
      {"9223372036854775807", 0, kTooLarge},           // fits in 64 bits, above the limit
      {"9223372036854775808", 0, Invalid(R"("9223372036854775808")")},
      {"46116860184", 4'611'686'018'400'000'000, ""},
  };
  for (const auto& c : cases) ExpectParse(c);
}

TEST(ParseVARNAKTest, FirstFailingRuleDecides) {
  const ParseCase cases[] = {
      {"-x", 0, kNegative},                             // sign before syntax
      {"x.123456789", 0, kTooManyDecimals},             // decimals before integer syntax
      {"46116860185.123456789", 0, kTooManyDecimals},   // decimals before size
      {"46116860185.x", 0, Invalid(R"("46116860185.x")")},  // fraction syntax before size
      {"99999999999999999999.5", 0, Invalid(R"("99999999999999999999.5")")},
      {"1.\u00e9\u00e9\u00e9\u00e9\u00e9", 0, kTooManyDecimals},  // ten bytes after the point
  };
  for (const auto& c : cases) ExpectParse(c);
}

TEST(FormatVARNAKTest, Table) {
  const struct {
    int64_t units;
    const char* text;
  } cases[] = {
      {0, "0"},
      {100'000'000, "1"},
      {150'000'000, "1.5"},
      {25'000'000, "0.25"},
      {1, "0.00000001"},
      {-50'000'000, "-0.5"},
      {-1, "-0.00000001"},
      {10, "0.0000001"},
      {123'456'789, "1.23456789"},
      {1'000'000'000, "10"},
      {4'611'686'018'499'999'999, "46116860184.99999999"},
      {INT64_MAX, "92233720368.54775807"},
      {-INT64_MAX, "-92233720368.54775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatVARNAK(c.units), c.text) << c.units;
}

TEST(FormatVARNAKTest, ParseReadsBackEveryFormattedNonNegativeValue) {
  // Values with every count of significant fraction digits, and large ones.
  std::vector<int64_t> values = {0, 1, 99'999'999, 100'000'000, 4'611'686'018'499'999'999,
                                 4'611'686'018'400'000'000};
  // 7, 73, 733, ... up to 19 digits; the next would not fit in int64.
  for (int64_t v = 7, step = 0; step < 19; ++step) {
    values.push_back(v);
    if (step < 18) v = v * 10 + 3;
  }
  for (int64_t v : values) {
    if (v > 4'611'686'018'499'999'999) continue;  // beyond what parsing accepts
    const std::string text = FormatVARNAK(v);
    EXPECT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    const auto [units, status] = ParseVARNAK(text);
    EXPECT_TRUE(status.ok()) << text << ": " << status.message();
    EXPECT_EQ(units, v) << text;
  }
}

TEST(AmountConstantsTest, Values) {
  EXPECT_EQ(UNITS_PER_VARNAK, 100'000'000);
  EXPECT_EQ(varnakDecimals, 8);
  EXPECT_EQ(MAX_VARNAK_INTEGER_PART, 46'116'860'184);
}

}  // namespace
}  // namespace varnak
