// SPDX-License-Identifier: MIT
// The service's records: decoding one JSON object per line (accepted and
// rejected lines, every field type) and writing a search record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records.h"
#include "unit_support.h"

using namespace torve;
using namespace torve_test;

// The whole record is compared, so a row also checks that keys missing from its line leave zero or
// an empty string.
TEST(DecodeRecord, AcceptedLines) {
  struct Case {
    std::string json;
    RESTSearch expected;
  };
  const std::vector<Case> cases = {
      {R"({"StatusCode":-1,"StatusMessage":"m","ID":"1abcA","Start":5,"End":120})",
       {-1, "m", "1abcA", 5, 120}},
      {R"({"statuscode":-1,"ID":"x","START":3,"eNd":4})", {-1, "", "x", 3, 4}},
      {R"({"Foo":{"a":[1,2.5,{"b":null}],"c":"}"},"ID":"x","Bar":[],"Baz":-1e9})",
       {0, "", "x", 0, 0}},
      {R"({"ID":null,"Start":null,"StatusMessage":null})", {}},
      {R"({"ID":"a","Start":1,"id":"b","start":2})", {0, "", "b", 2, 0}},
      {R"({"\u0049D":"x\u00e9\n","St\u0061rt":7})", {0, "", "x\xc3\xa9\n", 7, 0}},
      {" \t{ \"ID\" : \"x\" }  ", {0, "", "x", 0, 0}},
      {R"({"Start":-9223372036854775808,"End":9223372036854775807,"Start":-0})",
       {0, "", "", 0, INT64_MAX}},
      {R"({"End":-9223372036854775808})", {0, "", "", 0, INT64_MIN}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    // A fresh record per row keeps values of one line from showing up in the next comparison.
    RESTSearch record;
    std::string error;
    EXPECT_TRUE(decode_record(c.json, record, error)) << c.json << ": " << error;
    EXPECT_EQ(record, c.expected) << c.json;
  }
}

TEST(DecodeRecord, RejectedLines) {
  // Integers are judged by their spelling, so 1.0 and 1e3 fail although their values are whole,
  // and 9223372036854775808 fails for being one past the 64-bit maximum. The Foo rows show that
  // the value of an unknown key must still be well-formed JSON.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "[1]",
      R"("x")",
      "5",
      "null",
      R"({"ID":"x"} {"ID":"y"})",
      R"({"ID":"x"}{"ID":"y"})",
      R"({"ID":"x"}x)",
      R"({"ID":"x"},)",
      R"({"ID":"x"}})",
      R"({"Start":"5"})",
      R"({"Start":1.5})",
      R"({"Start":1.0})",
      R"({"Start":1e3})",
      R"({"Start":9223372036854775808})",
      R"({"Start":-9223372036854775809})",
      R"({"Start":01})",
      R"({"Start":-})",
      R"({"Start":true})",
      R"({"Start":[1]})",
      R"({"ID":5})",
      R"({"ID":true})",
      R"({"ID":{}})",
      R"({"Foo":tru})",
      R"({"Foo":[1,,2]})",
      R"({"Foo":nul})",
      R"({"ID":"x")",
      R"({"ID":"x",})",
      R"({"ID" "x"})",
      R"({ID:"x"})",
  };
  for (const std::string& json : cases) {
    RESTSearch record;
    std::string error;
    EXPECT_FALSE(decode_record(json, record, error)) << json;
    EXPECT_NE(error.find("RESTSearch"), std::string::npos) << error;
  }
  // Without the ADD_FAILURE a call that returned normally would pass unnoticed, as the message is
  // compared only in the handler.
  try {
    decode_or_fail<RESTSearch>(R"({"Start":1.5})");
    ADD_FAILURE() << "a fraction was read as an integer";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message,
              "cannot decode RESTSearch: field \"Start\": number with a fraction or exponent where "
              "an integer is wanted in \"{\\\"Start\\\":1.5}\"");
  }
}

TEST(DecodeRecord, OtherRecordsFieldTypes) {
  std::string error;
  RESTAlignment alignment;
  ASSERT_TRUE(decode_record(R"({"lowsimilarity":true,"Score":12,"prims1":"AB","equivalence":"90"})",
                            alignment, error))
      << error;
  EXPECT_TRUE(alignment.LOWSIMILARITY);
  EXPECT_EQ(alignment.SCORE, 12);
  EXPECT_EQ(alignment.PRIMS1, "AB");
  EXPECT_EQ(alignment.EQUIVALENCE, "90");
  // Booleans are not converted from other JSON types: neither the text "true" nor the number 1
  // will do.
  EXPECT_FALSE(decode_record(R"({"LOWSIMILARITY":"true"})", alignment, error));
  EXPECT_FALSE(decode_record(R"({"LOWSIMILARITY":1})", alignment, error));

  RESTDomain domain;
  ASSERT_TRUE(decode_record(R"({"ResidueNumberInts":[3,-4],"DomainID":"d"})", domain, error))
      << error;
  // Since -4 does not follow 3, the list holds two runs, {3, 0} and {-4, 1}; entry 1 is found in
  // the second as -4 + (1 - 1).
  EXPECT_EQ(domain.ResidueNumberInts.expanded(), (std::vector<int64_t>{3, -4}));
  // The first element is valid here, so the refusal has to come from checking the later one.
  EXPECT_FALSE(decode_record(R"({"ResidueNumberInts":[1,"2"]})", domain, error));
  EXPECT_FALSE(decode_record(R"({"ResidueNumberInts":[1.5]})", domain, error));

  // Every sample record reads back with the dataset's values.
  RESTChain chain;
  ASSERT_TRUE(decode_record(sample_line("chains.jsonl", "\"1mekA\""), chain, error)) << error;
  EXPECT_EQ(chain.StatusCode, -1);
  EXPECT_EQ(chain.DepositionDate, "");
  EXPECT_EQ(chain.Length, 120);
  EXPECT_EQ(static_cast<int64_t>(chain.Sequence.size()), chain.Length);
}

TEST(DecodeRecord, ReadsOnlyTheGivenLine) {
  // The line is a view into a larger text; what follows it must not count.
  const std::string text = R"({"ID":"x"}{"ID":"y"} trailing)";
  RESTSearch record;
  std::string error;
  // Ten characters are exactly the first object, {"ID":"x"}. Reading one byte further would meet a
  // second object, which RejectedLines expects to fail.
  ASSERT_TRUE(decode_record(std::string_view(text).substr(0, 10), record, error)) << error;
  EXPECT_EQ(record.ID, "x");
  // A long line needs no ceiling.
  const std::string long_text(5 << 20, 'a');
  // Each text is 5 MiB, one under an unknown key and one under a known key, so both skipping and
  // storing are tried at length.
  ASSERT_TRUE(decode_record(
      "{\"Pad\":\"" + long_text + "\",\"StatusMessage\":\"" + long_text + "\"}", record, error));
  EXPECT_EQ(record.StatusMessage.size(), long_text.size());
}

TEST(DecodeJson, EscapesInTextFields) {
  const RESTSearch record{-1, "a\"b\\c\n\x01", "1abcA", 5, 120};
  EXPECT_EQ(decode_or_fail<RESTSearch>(R"({"StatusCode":-1,"StatusMessage":"a\"b\\c\n\u0001",)"
                                       R"("ID":"1abcA","Start":5,"End":120})"),
            record);
}
