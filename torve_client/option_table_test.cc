// SPDX-License-Identifier: MIT
// The option table on a program's settings other than the client's: its
// forms, ranges and checks, and what went wrong handed back as a value.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "option_table.h"

// The option table serves any program's settings: a second table with its own
// forms (on/off options switched on by name alone, decimal numbers, finite
// reals), ranges and checks reads its command line, and hands back what went
// wrong as a value for that program to word.
TEST(OptionTable, ASecondProgramsTableReadsIntoItsOwnSettings) {
  struct Own {
    bool on = false;
    std::string path = "default";
    double ratio = 1;
    int64_t count = 0;
  };
  using Option = torve::DeclaredOption<Own>;
  const std::vector<Option> table = {
      Option::on_off("on", torve::field<&Own::on>),
      Option::text("path", torve::field<&Own::path>),
      Option::real("ratio", torve::field<&Own::ratio>)
          .checked_by([](const torve::OptionValue& v) -> std::string {
            return v.real > 0 ? "" : "ratio " + std::string(v.text) + " is not above 0";
          }),
      Option::integer("count", torve::field<&Own::count>, "", 1, 9),
  };
  const torve::OptionForms forms{torve::OptionForms::Switches::Presence, torve::NumberForm::Decimal,
                                 torve::OptionForms::Reals::Finite};
  using torve::NumberProblem;
  using torve::OptionFault;
  struct Case {
    std::vector<std::string> args;
    OptionFault fault;
    std::string name, value;  // of the fault
    NumberProblem why;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{"-on=no", "--path", "p", "-count=9", "-ratio", " 2.5"},
       OptionFault::None,
       "",
       "",
       NumberProblem::None,
       ""},
      {{"---on"}, OptionFault::BadSyntax, "-on", "", NumberProblem::None, ""},
      {{"-=3"}, OptionFault::BadSyntax, "", "", NumberProblem::None, ""},
      {{"-off=1"}, OptionFault::Unknown, "off", "", NumberProblem::None, ""},
      {{"-count"}, OptionFault::NoValue, "count", "", NumberProblem::None, ""},
      {{"-count", "10"}, OptionFault::BadValue, "count", "10", NumberProblem::Range, ""},
      {{"-count=0x3"}, OptionFault::BadValue, "count", "0x3", NumberProblem::Syntax, ""},
      {{"-ratio", "inf"}, OptionFault::BadValue, "ratio", "inf", NumberProblem::Syntax, ""},
      {{"-ratio", "-1"},
       OptionFault::BadValue,
       "ratio",
       "-1",
       NumberProblem::None,
       "ratio -1 is not above 0"},
      // The first fault ends the reading.
      {{"-count=0", "-nope"}, OptionFault::BadValue, "count", "0", NumberProblem::Range, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Own own;
    const torve::OptionsRead read = torve::read_options(table, forms, c.args, own);
    EXPECT_EQ(read.fault, c.fault);
    EXPECT_EQ(read.name, c.name);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.why, c.why);
    EXPECT_EQ(read.complaint, c.complaint);
    if (c.fault == OptionFault::None) {
      EXPECT_TRUE(own.on);
      EXPECT_EQ(own.path, "p");
      EXPECT_EQ(own.count, 9);
      EXPECT_EQ(own.ratio, 2.5);
    }
  }

  // Reading stops at the first word that is not an option, or after "--";
  // the values given are kept in order, repeats included.
  Own own;
  torve::OptionsRead read =
      torve::read_options(table, forms, {"-path", "a", "-path=b", "word", "-on"}, own);
  EXPECT_EQ(read.fault, OptionFault::None);
  EXPECT_EQ(read.rest, (std::vector<std::string>{"word", "-on"}));
  EXPECT_FALSE(read.ended_by_marker);
  EXPECT_FALSE(own.on);
  EXPECT_EQ(own.path, "b");
  using Given = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(read.values, (Given{{"path", "a"}, {"path", "b"}}));
  read = torve::read_options(table, forms, {"-on", "--", "-count", "3"}, own);
  EXPECT_EQ(read.rest, (std::vector<std::string>{"-count", "3"}));
  EXPECT_TRUE(read.ended_by_marker);
  EXPECT_EQ(own.count, 0);
}
