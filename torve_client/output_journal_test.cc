// SPDX-License-Identifier: MIT
// The output journal's numbers, read whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_journal.h"

// The journal's numbers are 64-bit: the largest reads back, and one beyond it
// (20 digits, which would wrap around) or a number without its separator is
// refused, so a damaged journal is never read as one naming other sizes.
TEST(Outputs, JournalNumbersAreReadWhole) {
  struct Case {
    std::string text;
    bool read;
    unsigned long long value;
  };
  const std::vector<Case> cases = {{"0 ", true, 0},
                                   {"18446744073709551615 ", true, 18446744073709551615ull},
                                   {"18446744073709551616 ", false, 0},
                                   {"99999999999999999999 ", false, 0},
                                   {"000000000000000000000007 ", true, 7},
                                   {"12", false, 0},
                                   {" 1 ", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t at = 0;
    unsigned long long value = 0;
    EXPECT_EQ(torve::read_number(c.text, at, value, ' '), c.read);
    if (c.read) {
      EXPECT_EQ(value, c.value);
    }
  }
}
