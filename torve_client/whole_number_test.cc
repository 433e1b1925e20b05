// SPDX-License-Identifier: MIT
// The one integer reader, in its decimal and literal forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "whole_number.h"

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
