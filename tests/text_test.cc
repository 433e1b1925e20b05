// SPDX-License-Identifier: MIT
// The text helpers: line iteration, splitting and the integer reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

// Feeds short literal strings to the line iterator, the two splitters and the integer reader, and
// checks what comes back. The line callback appends to one shared vector, which has to be cleared
// between the two inputs. The integer cases run from a table that pairs each text with its
// expected outcome.
TEST(Text, LinesFieldsAndIntegers) {
  std::vector<std::string> lines;
  // A carriage return is dropped only at a line's end, even on the unterminated last line; the one
  // inside "b\rc" stays.
  torve::for_each_line("a\r\n\nb\rc\nlast\r", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\rc", "last"}));
  lines.clear();
  torve::for_each_line("x\n", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"x"}));

  // Empty parts count: a, b, "", c and a final "" after the closing separator.
  auto parts = torve::split_at("a||b||||c||", "||");
  EXPECT_EQ(parts.size(), 5u);
  // Runs of blanks separate once and the outer ones add nothing: 0, 1, 1, 9.0, k.
  auto fields = torve::split_fields("  0 1\t1  9.0 k ");
  EXPECT_EQ(fields.size(), 5u);

  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  };
  for (const IntCase& c : std::vector<IntCase>{{"12", true, 12},
                                               {"-7", true, -7},
                                               {"+3", true, 3},
                                               {"9223372036854775807", true, INT64_MAX},
                                               {"-9223372036854775808", true, INT64_MIN},
                                               {"9223372036854775808", false, 0},
                                               {"", false, 0},
                                               {" 5", false, 0},
                                               {"5 ", false, 0},
                                               {"0x5", false, 0},
                                               {"-", false, 0}}) {
    int64_t v = 0;
    std::string error;
    EXPECT_EQ(torve::parse_int64(c.text, v, error), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(v, c.value) << c.text;
    else
      EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
  }
}
