// SPDX-License-Identifier: MIT
// Restraint lines: the lines of one alignment for each width of position,
// the average over a window, bad input, and the lines of several pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "restraint_lines.h"
#include "unit_support.h"

using torve::Hat3Settings;

using torve_test::fatal_message;

namespace {

// With threshold 1 and scale 1 a digit keeps its own value: digit 5 gives ((5 - 1) + 1) / ((9 - 1)
// + 1) * 9 = 5, and digit 0 falls below the threshold and has no value. The default length of 5
// means that a run of four valued columns gets no lines.
Hat3Settings settings(double threshold = 1.0, double scale = 1.0, int64_t length = 5,
                      int64_t lookaround = 0) {
  return Hat3Settings{threshold, scale, length, lookaround};
}

// Starts from an empty string, so the result is just the text of this one call; the returned line
// count is not looked at here. The default indexes give the "0 1 1 " that opens most expected
// lines.
std::string hat3(const std::string& query, const std::string& templ, const std::string& digits,
                 const Hat3Settings& s, int64_t query_index = 0, int64_t template_index = 1) {
  std::string out;
  torve::format_alignment_hat3(out, query_index, template_index, query, templ, digits, s);
  return out;
}

}  // namespace

TEST(RestraintWriter, Lines) {
  struct Case {
    const char* name;
    std::string query, templ, digits;
    Hat3Settings settings;
    std::string expected;
  };
  // Three rows worked out. Lookaround 1, column 2 of 0919990: (9 + 1 + 9) / 3 = 6.33333, while
  // column 1 leaves out the 0 and gets (9 + 1) / 2 = 5. Threshold 5, digit 5: (0 + 1) / (4 + 1) *
  // 9 = 1.8. Threshold 2.5 with scale 2, digit 3: 1.5 / 7.5 * 9 * 2 = 3.6, and digits 1 and 2 have
  // no value.
  const std::vector<Case> cases = {
      {"five middle columns", "ABCDEFG", "ABCDEFG", "0555550", settings(),
       "0 1 1 5.00000 1 1 1 1 k\n0 1 1 5.00000 2 2 2 2 k\n0 1 1 5.00000 3 3 3 3 k\n"
       "0 1 1 5.00000 4 4 4 4 k\n0 1 1 5.00000 5 5 5 5 k\n"},
      {"segment too short", "ABCDEFG", "ABCDEFG", "0555550", settings(1, 1, 6), ""},
      {"lookaround 1", "ABCDEFG", "ABCDEFG", "0919990", settings(1, 1, 5, 1),
       "0 1 1 5.00000 1 1 1 1 k\n0 1 1 6.33333 2 2 2 2 k\n0 1 1 6.33333 3 3 3 3 k\n"
       "0 1 1 9.00000 4 4 4 4 k\n0 1 1 9.00000 5 5 5 5 k\n"},
      {"lookaround sees a short segment", "ABCDEF", "ABCDEF", "190999", settings(1, 1, 3, 2),
       "0 1 1 9.00000 3 3 3 3 k\n0 1 1 9.00000 4 4 4 4 k\n0 1 1 9.00000 5 5 5 5 k\n"},
      {"residue positions skip gaps", "AC-DE", "A-CDE", "10011", settings(1, 1, 1),
       "0 1 1 1.00000 0 0 0 0 k\n0 1 1 1.00000 2 2 2 2 k\n0 1 1 1.00000 3 3 3 3 k\n"},
      {"run at the end", "ABCDEFG", "ABCDEFG", "0011111", settings(),
       "0 1 1 1.00000 2 2 2 2 k\n0 1 1 1.00000 3 3 3 3 k\n0 1 1 1.00000 4 4 4 4 k\n"
       "0 1 1 1.00000 5 5 5 5 k\n0 1 1 1.00000 6 6 6 6 k\n"},
      {"whole alignment", "ABCDE", "VWXYZ", "98765", settings(),
       "0 1 1 9.00000 0 0 0 0 k\n0 1 1 8.00000 1 1 1 1 k\n0 1 1 7.00000 2 2 2 2 k\n"
       "0 1 1 6.00000 3 3 3 3 k\n0 1 1 5.00000 4 4 4 4 k\n"},
      {"threshold 5", "ABCDE", "ABCDE", "56789", settings(5),
       "0 1 1 1.80000 0 0 0 0 k\n0 1 1 3.60000 1 1 1 1 k\n0 1 1 5.40000 2 2 2 2 k\n"
       "0 1 1 7.20000 3 3 3 3 k\n0 1 1 9.00000 4 4 4 4 k\n"},
      {"threshold 2.5, scale 2", "ABC", "ABC", "312", settings(2.5, 2, 1),
       "0 1 1 3.60000 0 0 0 0 k\n"},
      {"digit below threshold breaks a segment", "ABCDE", "ABCDE", "99499", settings(5, 1, 2),
       "0 1 1 9.00000 0 0 0 0 k\n0 1 1 9.00000 1 1 1 1 k\n0 1 1 9.00000 3 3 3 3 k\n"
       "0 1 1 9.00000 4 4 4 4 k\n"},
      {"scale 0", "ABCDE", "ABCDE", "99999", settings(1, 0), ""},
      {"negative scale", "ABCDE", "ABCDE", "99999", settings(1, -1), ""},
      {"length 0 selects every valued column", "ABC", "ABC", "909", settings(1, 1, 0),
       "0 1 1 9.00000 0 0 0 0 k\n0 1 1 9.00000 2 2 2 2 k\n"},
      // With threshold 0 the gap columns are valued and selected, but only the
      // column with residues on both sides gets a line.
      {"no line for a gap column", "A-CD", "AB-D", "0000", settings(0, 1, 1),
       "0 1 1 0.90000 0 0 0 0 k\n0 1 1 0.90000 2 2 2 2 k\n"},
      {"empty alignment", "", "", "", settings(), ""},
  };
  // The name is printed with a failure, since all rows share one expectation.
  for (const Case& c : cases) {
    EXPECT_EQ(hat3(c.query, c.templ, c.digits, c.settings), c.expected) << c.name;
  }
  // Indexes of several digits go through to the start of the line unchanged.
  EXPECT_EQ(hat3("AB", "AB", "99", settings(1, 1, 1), 12, 345),
            "12 345 1 9.00000 0 0 0 0 k\n12 345 1 9.00000 1 1 1 1 k\n");
}

// Positions of one to five digits, and the crossings between them, as printf
// writes them; the template side is one residue behind the query side.
TEST(RestraintWriter, PositionsOfEveryWidth) {
  // Positions reach 10002, past 9999, where the writer changes from its digit table to
  // std::to_chars. The text is also far longer than the 16384-byte block, so lines are appended to
  // the output in several parts.
  constexpr int columns = 10003;
  const std::string query(columns, 'A');
  const std::string templ = "-" + std::string(columns - 1, 'C');
  const std::string digits(columns, '9');
  std::string expected;
  char line[128];
  // Column 0 has a gap on the template side and gets no line, so the first pair is query residue 1
  // with template residue 0.
  for (int c = 1; c < columns; ++c) {
    std::snprintf(line, sizeof line, "%d %d 1 %0.5f %d %d %d %d k\n", 3, 40000, 9.0, c, c, c - 1,
                  c - 1);
    expected += line;
  }
  EXPECT_EQ(hat3(query, templ, digits, settings(), 3, 40000), expected);
}

TEST(RestraintWriter, AverageOverWindow) {
  const std::vector<double> v = {0, 9, 1, 9, -2, 9, 0};
  EXPECT_EQ(torve::average_over_window(v, 0, 0), 0.0);
  // Without a window the value is returned as it is, even when it is negative.
  EXPECT_EQ(torve::average_over_window(v, 4, 0), -2.0);
  EXPECT_EQ(torve::average_over_window(v, 1, 1), 5.0);    // cut at the start: 9, 1
  EXPECT_EQ(torve::average_over_window(v, 4, 1), 9.0);    // -2 is left out
  EXPECT_EQ(torve::average_over_window(v, 6, 2), 9.0);    // cut at the end
  EXPECT_EQ(torve::average_over_window(v, 3, 100), 7.0);  // whole list: 28 / 4
  // The half-width is compared with the distance to each end before it is added to the index, so
  // the largest one cannot overflow.
  EXPECT_EQ(torve::average_over_window(v, 3, INT64_MAX), 7.0);
}

TEST(RestraintWriter, BadInputEndsTheRun) {
  // The column counts agree here, so the call gets past the length check and stops at the digit in
  // column 1.
  std::string message = fatal_message([] { hat3("ABC", "ABC", "9a9", settings()); });
  EXPECT_NE(message.find("invalid integer \"a\""), std::string::npos) << message;
  // The template is one column short, which is refused before any digit is looked at.
  message = fatal_message([] { hat3("ABC", "AB", "999", settings()); });
  EXPECT_NE(message.find("columns"), std::string::npos) << message;
}

TEST(RestraintWriter, LinesOfSeveralPairsAppendNothingForEmpty) {
  // All three calls share this string, so the final comparison also shows that each call keeps the
  // text already there.
  std::string out;
  EXPECT_EQ(torve::format_alignment_hat3(out, 0, 1, "ABCDE", "ABCDE", "99999", settings()), 5);
  EXPECT_EQ(torve::format_alignment_hat3(out, 0, 2, "ABCDE", "ABCDE", "00000", settings()), 0);
  // One column is enough only because the length is set to 1. The call also follows wider pairs on
  // the same thread, whose buffers are reset for each pair.
  EXPECT_EQ(torve::format_alignment_hat3(out, 1, 2, "A", "A", "7", settings(1, 1, 1)), 1);
  EXPECT_EQ(out,
            "0 1 1 9.00000 0 0 0 0 k\n0 1 1 9.00000 1 1 1 1 k\n0 1 1 9.00000 2 2 2 2 k\n"
            "0 1 1 9.00000 3 3 3 3 k\n0 1 1 9.00000 4 4 4 4 k\n1 2 1 7.00000 0 0 0 0 k\n");
}
