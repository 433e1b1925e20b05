// SPDX-License-Identifier: MIT
// Template selection from search records and from a local template list.
#include <gtest/gtest.h>

#include "client_extras.h"
#include "no_requests.h"
#include "templates.h"
#include "unit_support.h"

using namespace torve_test;

namespace {

// Exercises template selection on both of its inputs, search records held in a string and a list
// file written to a temporary directory. Results are compared as FullIDs in order, so one
// comparison covers parsing, merging of duplicates and sorting. Failures are compared by the
// message that ends the run.
std::vector<std::string> full_ids(const std::vector<torve::ZIRKInput>& templates) {
  std::vector<std::string> ids;
  for (const auto& t : templates) ids.push_back(t.FullID);
  return ids;
}

}  // namespace

TEST(SearchResults, DistinctAndSortedByteWise) {
  // The second record has lower-case keys, an unknown field and a "\r\n" ending and must still be
  // read; the third repeats the first and must vanish.
  const std::string stream = R"({"StatusCode":-1,"ID":"1abcA","Start":9,"End":50})"
                             "\n"
                             R"({"statuscode":-1,"id":"1abcA","start":10,"end":50,"extra":1})"
                             "\r\n"
                             R"({"StatusCode":-1,"ID":"1abcA","Start":9,"End":50})"
                             "\n"
                             R"({"StatusCode":-1,"ID":"1abc","Start":5,"End":10})"
                             "\n"
                             R"({"StatusCode":-1,"ID":"1abcA","Start":5,"End":10})";
  auto templates = read_search_results(stream, 0);
  // Byte order is not numeric order: "10" sorts before "5" because '1' is below '5', and "1abcA"
  // sorts before "1abc||" because 'A' (0x41) is below '|' (0x7C).
  EXPECT_EQ(full_ids(templates), (std::vector<std::string>{"1abcA||10||50", "1abcA||5||10",
                                                           "1abcA||9||50", "1abc||5||10"}));
  EXPECT_EQ(templates[0].PDBID, "1abcA");
  EXPECT_EQ(templates[0].Start, 10);
  EXPECT_EQ(templates[0].End, 50);
  EXPECT_TRUE(read_search_results("", 0).empty());
}

TEST(SearchResults, FailuresEndTheRun) {
  EXPECT_EQ(fatal_message(
                [] { read_search_results(R"({"StatusCode":2,"StatusMessage":"bad query"})", 0); }),
            "{2 bad query  0 0}");
  // A record without a StatusCode counts as 0, not -1, so it is refused.
  EXPECT_EQ(fatal_message([] { read_search_results(R"({"ID":"x"})", 0); }), "{0  x 0 0}");
  // The second "\n" makes an empty line, which is refused as a record; only the failure is
  // checked, not its text.
  EXPECT_NE(fatal_message([] { read_search_results("{\"StatusCode\":-1,\"ID\":\"a\"}\n\n", 0); }),
            "<no failure>");
}

TEST(TemplateList, LinesAndErrors) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string expected;  // FullIDs joined by spaces, or the failure message
  };
  const std::vector<Case> cases = {
      {"  1abcA||5||120  \n\n\t2xyzB||-3||+7\r\n1abcA||5||120\n", "1abcA||5||120 2xyzB||-3||7"},
      {"", ""},
      {"\n\n", ""},
      {"||1||2",
       "Chain \"\": its identifier is empty, which would corrupt the output files; nothing was "
       "written."},
      {"1abcA||5||10\n\n1abcA||5\n", "Line 3 contains wrong number of fields."},
      {"1abcA||5||10||\n", "Line 1 contains wrong number of fields."},
      {"1abcA|| 5||10\n", "invalid integer \" 5\": invalid syntax"},
      {"1abcA||5 ||10\n", "invalid integer \"5 \": invalid syntax"},
      {"1abcA||5||x\n", "invalid integer \"x\": invalid syntax"},
      {"1abcA||5||99999999999999999999\n",
       "invalid integer \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    write_file(dir.file("list"), c.text);
    // Success is also thrown, as the joined FullIDs, so that results and failures meet in one
    // string.
    std::string got = fatal_message([&] {
      torve::Service unused("http://127.0.0.1:9/", torve_test::no_request_link());
      auto templates = torve::select_templates({}, dir.file("list"), unused, torve::system_env());
      std::string joined;
      for (const auto& id : full_ids(templates)) joined += (joined.empty() ? "" : " ") + id;
      throw torve::FatalError{joined};
    });
    EXPECT_EQ(got, c.expected) << c.text;
  }
  torve::Service unused;
  EXPECT_EQ(fatal_message([&] {
              torve::select_templates({}, dir.file("none"), unused, torve::system_env());
            }),
            "open " + dir.file("none") + ": No such file or directory");
}
