// SPDX-License-Identifier: MIT
// The text helpers: line iteration (of text and of files read in blocks),
// splitting and the integer reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_env.h"
#include "text.h"
#include "unit_support.h"
#include "whole_number.h"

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

// The one integer reader in its two forms: what each accepts, and whether a
// refused text is malformed or out of range (the option messages tell them apart).
TEST(Text, WholeNumberForms) {
  using torve::NumberProblem;
  struct Read {
    NumberProblem problem;
    int64_t value;  // when read
  };
  const Read syntax{NumberProblem::Syntax, 0}, range{NumberProblem::Range, 0};
  auto ok = [](int64_t v) { return Read{NumberProblem::None, v}; };
  struct Case {
    const char* text;
    Read decimal, literal;
  };
  for (const Case& c : std::vector<Case>{
           {"42", ok(42), ok(42)},
           {"-7", ok(-7), ok(-7)},
           {"+3", ok(3), ok(3)},
           {"017", ok(17), ok(15)},
           {"08", ok(8), syntax},
           {"0x1F", syntax, ok(31)},
           {"0b_101", syntax, ok(5)},
           {"0o17", syntax, ok(15)},
           {"0_7", syntax, ok(7)},
           {"1_000", syntax, ok(1000)},
           {"_1", syntax, syntax},
           {"1__0", syntax, syntax},
           {"1_", syntax, syntax},
           {"0x", syntax, syntax},
           {"9223372036854775807", ok(INT64_MAX), ok(INT64_MAX)},
           {"-9223372036854775808", ok(INT64_MIN), ok(INT64_MIN)},
           {"9223372036854775808", range, range},
           {"-9223372036854775809", range, range},
           // Past the range the decimal form says so at once; a literal is out
           // of range only if every character could be a digit.
           {"99999999999999999999z", range, syntax},
           {"99999999999999999999a", range, range},
           {"0xffffffffffffffffff", syntax, range},
           {"", syntax, syntax},
           {"-", syntax, syntax},
           {" 5", syntax, syntax},
           {"5 ", syntax, syntax},
           {"\xd9\xa3", syntax, syntax},  // an Arabic-Indic digit
       }) {
    SCOPED_TRACE(c.text);
    for (const auto& [form, want] : {std::pair{torve::NumberForm::Decimal, c.decimal},
                                     std::pair{torve::NumberForm::Literal, c.literal}}) {
      int64_t value = -1;
      EXPECT_EQ(torve::read_whole_number(c.text, form, value), want.problem);
      EXPECT_EQ(value, want.problem == NumberProblem::None ? want.value : -1);
    }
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
