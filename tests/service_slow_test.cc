// SPDX-License-Identifier: MIT
// The real retry pause, through the built program: a service that refuses
// every connection costs 12 attempts with a 10-second pause after each, then
// the connection-failure message. About two minutes; labelled "slow".

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service.h"
#include "test_util.h"

using namespace torve_test;

TEST(SlowRetry, TwelveAttemptsTenSecondsApartThenTheFailureMessage) {
  // Bound but not listening: connections are refused, and no other program
  // can take the port meanwhile.
  ClosedPort closed;
  const std::string url = closed.base_url();

  TempDir dir;
  write_file(dir.file("in.fa"), ">q\nACDEFGHIKLMNPQRSTVWY\n");
  auto started = std::chrono::steady_clock::now();
  RunResult r = run_client({"-i", dir.file("in.fa"), "-url", url}, dir.path, {}, 400);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count_of(r.out, "Retrying ZIRK request...\n"), 12u) << r.out;
  const std::string tail = "----\n" + torve::connection_failure_message() + "\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  // Twelve pauses of ten seconds each.
  EXPECT_GE(seconds.count(), 119) << "the pauses were shorter than 10 seconds";
}
