// SPDX-License-Identifier: MIT
// Recovery through the built program, with its real 10-second pause: a chain
// search refused once, and a later alignment request cut off by a connection
// reset. Each run prints one retry line, waits ten seconds, and ends with the
// same files as a clean run. About 25 seconds in all; labelled "slow".
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fault_fixtures.h"
#include "test_util.h"

using namespace torve_test;

namespace {

RunOutcome run_program_into(const Scenario& scenario, const std::string& url,
                            const std::string& dir) {
  RunResult r = run_client(scenario.args(url, dir), dir, {}, 120);
  return RunOutcome::of(r, dir);
}

void expect_one_real_retry(const Scenario& scenario, const std::string& fault) {
  TempDir clean_dir;
  RunOutcome clean;
  {
    Standin standin({"--data", scenario.data_dir});
    clean = run_program_into(scenario, standin.base_url, clean_dir.path);
    ASSERT_EQ(clean.status, 0) << clean.err;
  }
  TempDir dir;
  Standin standin({"--data", scenario.data_dir, "--fault", fault});
  auto started = std::chrono::steady_clock::now();
  RunOutcome got = run_program_into(scenario, standin.base_url, dir.path);
  auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count() /
                 1000.0;
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(count_of(got.out, "Retrying ZIRK request...\n"), 1u) << got.out;
  EXPECT_GE(seconds, 10.0);
  EXPECT_LT(seconds, 60.0);
  size_t causes = 0;
  EXPECT_EQ(without_attempt_causes(got.err, causes), clean.err);
  EXPECT_EQ(causes, 1u) << got.err;
  expect_same_output(clean, got, clean_dir.path, dir.path);
}

}  // namespace

TEST(SlowFaults, ChainSearchRefusedOnceThenAnswered) {
  expect_one_real_retry(tiny_search_scenario(), "search: 503 ok");
}

TEST(SlowFaults, LaterAlignmentRequestResetThenAnswered) {
  WideDataset wide;
  expect_one_real_retry(wide.scenario(), "alignments: ok reset ok");
}
