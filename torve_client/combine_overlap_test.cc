// SPDX-License-Identifier: MIT
// The combining under the download, without a service: a bad setting is
// refused before any request. Whole runs that combine under the download are
// in overlap_runs_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "combine.h"
#include "driver.h"
#include "fault_fixtures.h"
#include "no_requests.h"
#include "unit_support.h"

using namespace torve_test;

TEST(Overlap, ABadSettingIsRefusedBeforeAnyRequest) {
  WideDataset wide;
  ScopedVariable bad(torve::OverlapVariable, "yes");
  TempDir out;
  const RunOutcome o = run_in_process(wide.scenario(), "http://127.0.0.1:9/", out.path,
                                      torve_test::no_request_link());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.message, "TORVE_ZIRK_OVERLAP is not a whole number from 0 to 1: \"yes\"");
}
