// SPDX-License-Identifier: MIT
// Paths handed to the aligner's command line, never taken for its options.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "shell_quote.h"

TEST(Outputs, HandOffPathsCannotBeTakenForOptions) {
  const std::pair<std::string, std::string> cases[] = {
      {"-r.hat3", "./-r.hat3"},       {"--x", "./--x"},       {"-my file", "'./-my file'"},
      {"out/-r.hat3", "out/-r.hat3"}, {"/abs/-r", "/abs/-r"}, {"r-", "r-"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(torve::handoff_path(path), shown) << path;
}
