// SPDX-License-Identifier: MIT
// The service client without a service: URL escaping and the endpoint URLs,
// and the readers of residue numbers and alignment records. Runs against the
// stand-in are in tests/service_runs_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client_extras.h"
#include "service.h"

using namespace torve;
using namespace torve_test;

// Each test feeds literal inputs to the client's string builders and parsers and compares the
// results exactly, so no request is sent. Escaping comes first because the URL builders depend on
// it for the chain name they put into a filter. The parsers are checked on refused input too,
// where a FatalError must be thrown.
TEST(Endpoints, QueryEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1abcA", "1abcA"},
      {"a_b-c.d~e", "a_b-c.d~e"},
      {"a b", "a%20b"},
      {"a&b=c", "a%26b%3Dc"},
      {"/?#%+", "%2F%3F%23%25%2B"},
      {std::string("\xff\x00\x7f", 3), "%FF%00%7F"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  // Escaping works byte by byte: the two UTF-8 bytes C3 A9 become two escapes. The case with a
  // zero byte is built with an explicit length, since a plain literal would end there.
  for (const auto& [value, escaped] : cases) EXPECT_EQ(query_escape(value), escaped) << value;
}

TEST(Endpoints, BuildersGlueSuffixToTheBaseUnchanged) {
  EXPECT_EQ(ZIRKChainSearchURL("https://h/zirk/REST1.0/"),
            "https://h/zirk/REST1.0/chain_search_sequence?limit=5");
  EXPECT_EQ(ZIRKChainDomainsURL("https://h/zirk/REST1.0/", "1abcA"),
            "https://h/zirk/REST1.0/domains?format=JSON&filter=pdbid=1abcA");
  // Only the chain is escaped: its "&" and "=" cannot start a new parameter, while the "%20"
  // already in the base is not escaped again.
  EXPECT_EQ(ZIRKChainURL("https://h/a%20b/", "x&limit=9"),
            "https://h/a%20b/chains?format=JSON&filter=pdbid=x%26limit%3D9");
  // A base without a final slash gets none added, so callers must supply it.
  EXPECT_EQ(ZIRKDomainAlignmentURL("https://h/zirk/REST1.0"),
            "https://h/zirk/REST1.0domain_alignments?format=JSON");
}

TEST(ParseResidueNumbers, Ranges) {
  // Order and repeats are kept, a descending range adds nothing, and a third number is ignored:
  // "1-3-5" reads as 1 to 3.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"12-15; 20-21", {12, 13, 14, 15, 20, 21}},
      {"7-7", {7}},
      {"42", {42}},
      {"5-3", {}},
      {"1-3-5", {1, 2, 3}},
      {"+2-3; 1-2", {2, 3, 1, 2}},
      {"1-2; 5-3; 4-4", {1, 2, 4}},
  };
  // Kept as ranges; entry n read back by index must be the n-th expanded number.
  for (const auto& [text, numbers] : cases) {
    EXPECT_EQ(parse_residue_numbers(text).expanded(), numbers) << text;
  }

  // Ranges are separated by "; " with the space, so "1-3;5-7" has "3;5" as its second number. The
  // last range fits int64_t but is refused for its length.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"", "\"\""},
      {"1-3;5-7", "\"3;5\""},
      {"-5-3", "\"\""},
      {"a-3", "\"a\""},
      {"1 -3", "\"1 \""},
      {"1-3; ", "\"\""},
      {"1-3;  4-5", "\" 4\""},
      {"1-99999999999999999999", "\"99999999999999999999\""},
      {"1-9223372036854775807", "too long"},
  };
  for (const auto& [text, quoted] : failures) {
    try {
      parse_residue_numbers(text);
      ADD_FAILURE() << text << " was read";
    } catch (const FatalError& error) {
      EXPECT_NE(error.message.find(quoted), std::string::npos) << text << ": " << error.message;
    }
  }
}

TEST(Retrieval, ParseDomainAlignmentStatuses) {
  // All four parses run inside one capture, so the comparison of err also proves that statuses -1
  // and 17 print nothing.
  testing::internal::CaptureStderr();
  RESTAlignment ok = parse_domain_alignment(
      R"({"StatusCode":-1,"ID1":"a","ID2":"b","PRIMS1":"mkuj-o","PRIMS2":"acdx-B","SECOS1":"hh"})");
  RESTAlignment low = parse_domain_alignment(R"({"StatusCode":17,"PRIMS1":"mku","PRIMS2":"ou"})");
  RESTAlignment bad =
      parse_domain_alignment(R"({"StatusCode":3,"StatusMessage":"odd","PRIMS1":"mku"})");
  RESTAlignment none = parse_domain_alignment(R"({"PRIMS1":"mku"})");
  std::string err = testing::internal::GetCapturedStderr();

  // Under status -1 the letters are upper-cased and u, j and o become X, while gaps stay; the
  // other statuses leave the text as sent.
  EXPECT_EQ(ok.PRIMS1, "MKXX-X");
  EXPECT_EQ(ok.PRIMS2, "ACDX-B");
  EXPECT_EQ(ok.SECOS1, "hh");
  EXPECT_FALSE(ok.LOWSIMILARITY);
  EXPECT_TRUE(low.LOWSIMILARITY);
  EXPECT_EQ(low.PRIMS1, "mku");
  EXPECT_EQ(low.PRIMS2, "ou");
  EXPECT_EQ(bad.PRIMS1, "mku");
  EXPECT_FALSE(bad.LOWSIMILARITY);
  // A missing status reads as 0 and is reported like the unexpected 3.
  EXPECT_EQ(none.StatusCode, 0);
  EXPECT_EQ(err, "{3 odd 0   mku     false}\n{0  0   mku     false}\n");
  EXPECT_THROW(parse_domain_alignment(""), FatalError);
  EXPECT_THROW(parse_domain_alignment(R"({"StatusCode":-1,"SCORE":"9"})"), FatalError);
}
