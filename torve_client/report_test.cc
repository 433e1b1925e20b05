// SPDX-License-Identifier: MIT
// Reporting: the failure path (fatal, check). The printed form it words
// records with is tried in printed_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "records.h"
#include "report.h"

TEST(FailurePath, FatalThrowsAndCheckBuildsItsMessageOnlyOnFailure) {
  bool built = false;
  EXPECT_NO_THROW(torve::check(true, [&] {
    built = true;
    return std::string("never");
  }));
  EXPECT_FALSE(built);
  try {
    torve::check(false, [] { return "broken\nacross lines"; });
    FAIL() << "check did not end the run";
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "broken\nacross lines");
  }
  // The message is made after the condition: it sees what the condition set.
  std::string why;
  auto parse = [&] {
    why = "set by the failed step";
    return false;
  };
  try {
    torve::check(parse(), [&] { return why; });
    FAIL() << "check did not end the run";
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "set by the failed step");
  }
  try {
    torve::fatal(torve::RESTSearch{2, "bad query", "", 0, 0});
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "{2 bad query  0 0}");
  }
}
