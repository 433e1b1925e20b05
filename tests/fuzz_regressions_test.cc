// SPDX-License-Identifier: MIT
// Inputs found by the fuzz harnesses (fuzz/), kept as regression tests.
#include <gtest/gtest.h>

#include <string>

#include "client_extras.h"
#include "service.h"
#include "unit_support.h"

namespace {

std::string residue_numbers_failure(std::string_view text) {
  return torve_test::fatal_message([&] { torve_test::parse_residue_numbers(text); });
}

}  // namespace

// A domain record's residue numbers once expanded into any number of ranges
// of up to ten million residues each: one record could make the client
// allocate without bound and end in an abort instead of a message. The
// numbers of one record are now limited as a whole.
TEST(FuzzRegressions, ResidueNumbersAreBoundedAsAWhole) {
  // fuzz_records: a single range of 8.5 million residues.
  EXPECT_EQ(residue_numbers_failure("99-8529960"), "residue range \"99-8529960\" is too long");
  std::string many;
  for (int k = 0; k < 400; ++k) many += (k ? "; " : "") + std::string("1-999999");
  EXPECT_EQ(residue_numbers_failure(many), "residue range \"1-999999\" is too long");
  EXPECT_EQ(residue_numbers_failure("1-600000; 1-600000"),
            "residue range \"1-600000\" is too long");
  // The largest accepted text stays well within what any chain could need.
  EXPECT_EQ(torve_test::parse_residue_numbers("1-999999").size(), 999999u);
  EXPECT_EQ(torve_test::parse_residue_numbers("1-500000; 1-499999").size(), 999999u);
}
