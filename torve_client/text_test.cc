// SPDX-License-Identifier: MIT
// The text helpers: line iteration (of text and of files read in blocks),
// splitting and the integer reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fake_env.h"
#include "text.h"
#include "unit_support.h"

TEST(Text, LinesFieldsAndIntegers) {
  std::vector<std::string> lines;
  torve::for_each_line("a\r\n\nb\rc\nlast\r", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\rc", "last"}));
  lines.clear();
  torve::for_each_line("x\n", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"x"}));

  // A file read in blocks gives the lines the text gives: lines across the
  // 1 MiB blocks, one longer than a block, a carriage return before a line
  // feed on either side of a block's end, and a last line without a line feed.
  torve_test::TempDir dir;
  std::string text;
  for (int k = 0; text.size() < (size_t{5} << 20); ++k) {
    text += std::string(static_cast<size_t>(k % 977), 'a' + k % 26) + (k % 3 ? "\n" : "\r\n");
    if (k == 500) text += std::string(size_t{3} << 20, 'L') + "\r\n";
  }
  text += "last\r";
  const std::string path = dir.file("lines");
  torve_test::write_file(path, text);
  std::vector<std::string> from_text;
  std::vector<std::string> from_file;
  torve::for_each_line(text, [&](std::string_view l) { from_text.emplace_back(l); });
  torve::for_each_file_line(path, torve::system_env(),
                            [&](std::string_view l) { from_file.emplace_back(l); });
  EXPECT_EQ(from_file, from_text);
  EXPECT_EQ(from_file.back(), "last");
  from_file.clear();
  torve_test::write_file(path, "");
  torve::for_each_file_line(path, torve::system_env(),
                            [&](std::string_view l) { from_file.emplace_back(l); });
  EXPECT_TRUE(from_file.empty());

  auto parts = torve::split_at("a||b||||c||", "||");
  EXPECT_EQ(parts.size(), 5u);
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

// The one reader of a numeric setting, on a fake environment: unset and empty
// leave the value alone, a number in range is taken, anything else gets the
// one message with the value quoted and leaves the value alone.
TEST(Text, WholeNumberFromTheEnvironment) {
  struct Case {
    const char* text;  // null: unset
    int64_t value;
    std::string message;
  };
  const std::string range = "TORVE_X is not a whole number of days from 0 to 30: ";
  for (const Case& c : std::vector<Case>{{nullptr, 7, ""},
                                         {"", 7, ""},
                                         {"0", 0, ""},
                                         {"30", 30, ""},
                                         {"31", 7, range + "\"31\""},
                                         {"-1", 7, range + "\"-1\""},
                                         {" 5", 7, range + "\" 5\""},
                                         {"5\x1b[2J", 7, range + "\"5\\x1b[2J\""}}) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    torve_test::FakeEnv env;
    if (c.text) env.set_variable("TORVE_X", c.text);
    int64_t value = 7;
    EXPECT_EQ(torve::whole_number_from_environment("TORVE_X", 0, 30, value, "days", env),
              c.message);
    EXPECT_EQ(value, c.value);
  }
}
