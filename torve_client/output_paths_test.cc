// SPDX-License-Identifier: MIT
// The one check of output names against the run's own bookkeeping: lock
// files, journals and temporaries of an output, in its folder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "env.h"
#include "output_paths.h"
#include "unit_support.h"

using namespace torve_test;

// Random output names, many close to the run's own bookkeeping names: only a
// lock file, a journal or a temporary (kept files included) of one of the
// outputs, in that output's folder, is refused; nothing else is.
TEST(Outputs, OnlyTheRunsOwnBookkeepingNamesAreRefused) {
  TempDir dir;
  TempDir other;
  const std::vector<std::string> outputs = {dir.file("hat3"), dir.file("zirk_sequences.fa"),
                                            dir.file("zirk_alignments")};
  const std::vector<std::string> stems = {".hat3", ".zirk_sequences.fa", "hat3", ".hat", ".other",
                                          ""};
  const std::vector<std::string> tails = {
      ".torve-lock",  ".torve-journal", ".tmp-",  ".tmp-Ab3dE9Xy12",    ".tmp-backup.keep",
      ".torve-lockx", ".tmp",           "-tmp-x", ".torve-journal.old", "x"};
  std::mt19937 random(34);
  size_t refused = 0;
  for (int k = 0; k < 400; ++k) {
    const std::string stem = stems[random() % stems.size()];
    const std::string tail = tails[random() % tails.size()];
    const std::string folder = random() % 4 == 0 ? other.path : dir.path;
    const std::string path = folder + "/" + stem + tail;
    const bool ours =
        folder == dir.path && (stem == ".hat3" || stem == ".zirk_sequences.fa") &&
        (tail == ".torve-lock" || tail == ".torve-journal" || tail.rfind(".tmp-", 0) == 0);
    SCOPED_TRACE(path);
    EXPECT_EQ(!torve::bookkeeping_name_problem(path, outputs, torve::system_env()).empty(), ours);
    refused += ours;
  }
  EXPECT_GT(refused, 20u);
}
