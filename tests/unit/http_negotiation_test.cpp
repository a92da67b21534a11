// Entity-tags, If-None-Match and Accept-Encoding as the node API reads them
// from clients: the valid forms, lists, weak tags, "*", weights of zero and
// garbage, which always falls back to a full identity answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_negotiation.h"

namespace varnak {
namespace {

// Feeds raw header field lines to the negotiation functions and compares a single yes or no, with
// no server or socket involved. Two tables drive the parameterized suites, one for
// IfNoneMatchMatches and one for AcceptsGzip, while ValidEntityTag is tested directly. Each string
// in a row is one header line, so an empty list means an absent field and a list with an empty
// string means a field without content. In both tables a malformed member spoils the whole field,
// even beside a valid one.
const std::string kTag = "\"3fa9c0\"";

struct MatchCase {
  // Becomes part of the gtest name, so it must be unique within the table and made of letters,
  // digits or underscores.
  const char* name;
  std::vector<std::string> lines;
  bool matches;
};

// Empty because the function under test keeps no state between cases; it only carries the row to
// TEST_P.
class IfNoneMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(IfNoneMatchTest, MatchesTheCurrentTag) {
  EXPECT_EQ(IfNoneMatchMatches(GetParam().lines, kTag), GetParam().matches);
}

// A leading W/ is ignored in the comparison, but only in upper case. The star counts only when it
// stands alone. Commas split the list outside quotes only, so "3fa9c0,x" is one different tag, and
// empty members are skipped. The control byte literal is cut in two because a hex escape takes
// every hex digit that follows, and "c0" would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IfNoneMatchTest,
    ::testing::Values(MatchCase{"Absent", {}, false}, MatchCase{"Same", {"\"3fa9c0\""}, true},
                      MatchCase{"Other", {"\"3fa9c1\""}, false}, MatchCase{"WeakMatchesWeakly", {"W/\"3fa9c0\""}, true},
                      MatchCase{"InAList", {"\"a\", \"3fa9c0\" ,\"b\""}, true},
                      MatchCase{"ListWithoutIt", {"\"a\",\"b\""}, false},
                      MatchCase{"EmptyMembers", {" , ,\"3fa9c0\",,"}, true},
                      MatchCase{"OverSeveralLines", {"\"a\"", "\"3fa9c0\""}, true},
                      MatchCase{"CommaInsideATag", {"\"3fa9c0,x\""}, false},
                      MatchCase{"Star", {"*"}, true}, MatchCase{"StarWithTags", {"*, \"zz\""}, false},
                      MatchCase{"Unquoted", {"3fa9c0"}, false}, MatchCase{"UnclosedQuote", {"\"3fa9c0"}, false},
                      MatchCase{"LowerCaseWeakPrefix", {"w/\"3fa9c0\""}, false},
                      MatchCase{"GarbageAfterATag", {"\"3fa9c0\" junk"}, false},
                      MatchCase{"GarbageBeforeATag", {"junk, \"3fa9c0\""}, false},
                      MatchCase{"ControlByteInTag", {std::string("\"3fa9\x01" "c0\"")}, false},
                      MatchCase{"EmptyField", {""}, false}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST(EntityTagTest, OnlyQuotedTagsAreValid) {
  EXPECT_TRUE(ValidEntityTag(kTag));
  EXPECT_TRUE(ValidEntityTag("W/\"x\""));
  EXPECT_TRUE(ValidEntityTag("\"\""));
  // A quote inside the tag would end it early, and a line break would end the header line that
  // carries it.
  for (const char* bad : {"", "x", "\"x", "\"x\"y", "W/x", "\"a\"b\"", "\"a\r\nSet-Cookie: b\""}) {
    EXPECT_FALSE(ValidEntityTag(bad)) << bad;
  }
  EXPECT_FALSE(IfNoneMatchMatches({"*"}, "unquoted")) << "a current tag that is not valid matches nothing";
}

struct EncodingCase {
  const char* name;
  std::vector<std::string> lines;
  bool gzip;
};

// A separate fixture type, since a gtest fixture is tied to one parameter type.
class AcceptEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(AcceptEncodingTest, AllowsGzip) { EXPECT_EQ(AcceptsGzip(GetParam().lines), GetParam().gzip); }

// The question is whether gzip is allowed, not preferred, so "identity;q=1, gzip;q=0.5" says yes.
// Weights run from 0 to 1 with at most three decimals: 0.001 allows, 0.000 refuses, and 1.5 or
// 0.5000 is malformed, not rounded or clamped. An entry for gzip itself outranks the star, so "*,
// gzip;q=0" refuses. Coding names and the q are read in either case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptEncodingTest,
    ::testing::Values(EncodingCase{"NoFieldIsIdentity", {}, false}, EncodingCase{"EmptyFieldIsIdentity", {""}, false},
                      EncodingCase{"Gzip", {"gzip"}, true}, EncodingCase{"UpperCase", {"GZIP"}, true},
                      EncodingCase{"XGzip", {"x-gzip"}, true},
                      EncodingCase{"InAList", {"br, gzip, deflate"}, true},
                      EncodingCase{"OverSeveralLines", {"br", "gzip"}, true},
                      EncodingCase{"OthersOnly", {"br, deflate"}, false},
                      EncodingCase{"WeightZeroRefuses", {"gzip;q=0"}, false},
                      EncodingCase{"WeightZeroWithDecimals", {"gzip; q=0.000"}, false},
                      EncodingCase{"SmallWeight", {"gzip;q=0.001"}, true},
                      EncodingCase{"WeightOne", {"gzip;Q=1.0"}, true},
                      EncodingCase{"IdentityPreferredStillAllows", {"identity;q=1, gzip;q=0.5"}, true},
                      EncodingCase{"Star", {"*"}, true}, EncodingCase{"StarZero", {"*;q=0"}, false},
                      EncodingCase{"GzipRefusedDespiteStar", {"*, gzip;q=0"}, false},
                      EncodingCase{"OtherParametersIgnored", {"gzip;level=9"}, true},
                      EncodingCase{"WeightTooLarge", {"gzip;q=2"}, false},
                      EncodingCase{"WeightOverOne", {"gzip;q=1.5"}, false},
                      EncodingCase{"WeightTooLong", {"gzip;q=0.5000"}, false},
                      EncodingCase{"GarbageWeight", {"gzip;q=yes"}, false},
                      EncodingCase{"GarbageMember", {"gzip, \"br\""}, false},
                      EncodingCase{"MissingParameterValue", {"gzip;q"}, false}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnak
