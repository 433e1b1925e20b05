// SPDX-License-Identifier: MIT
// The retry policy in whole runs, in process, against a clean stand-in: the
// requests to one endpoint fail in a scripted transport (a status, a time
// limit, a cut answer) until the run recovers, with the files of a clean run,
// or until the attempts are used up, when the run fails with the connection
// message and leaves nothing. Each endpoint in turn: the chain search, the
// domains, the chains, the first alignment download request and a later one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_fixtures.h"
#include "scripted_transport.h"
#include "service.h"
#include "test_util.h"

using namespace torve_test;
using Step = ScriptedTransport::Step;

namespace {

std::vector<Step> failures(size_t n) {
  return std::vector<Step>(n, ScriptedTransport::fail("HTTP 503 Service Unavailable"));
}

void run_endpoint_retries(const Scenario& scenario, const std::string& endpoint,
                          bool later_request) {
  FastRetries fast;
  Standin standin({"--data", scenario.data_dir});
  // The clean run counts the requests each endpoint gets.
  ScriptedTransport passing(fast.link.transport);
  torve::ServiceLink clean_link = fast.link;
  clean_link.transport = passing.transport();
  TempDir clean_dir;
  const RunOutcome clean = run_in_process(scenario, standin.base_url, clean_dir.path, clean_link);
  ASSERT_EQ(clean.status, 0) << clean.message;
  auto asked_of = [&](const ScriptedTransport& script) {
    size_t asked = 0;
    for (const ScriptedTransport::Attempt& a : script.attempts()) asked += a.endpoint == endpoint;
    return asked;
  };
  const size_t clean_asked = asked_of(passing);
  ASSERT_FALSE(clean.hat3.empty()) << "the scenario must give restraints";
  const std::vector<Step> first =
      later_request ? std::vector<Step>{ScriptedTransport::pass()} : std::vector<Step>{};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool recovers;
  };
  const std::vector<Case> cases = {
      {"a status, a time limit and a cut answer, then answered",
       {ScriptedTransport::fail("HTTP 503 Service Unavailable"),
        ScriptedTransport::fail("no answer within 4 s"),
        ScriptedTransport::fail("Transferred a partial file", "{\"StatusCode\":-1,\"PDBID\":\"c")},
       true},
      {"statuses 201 and 204, then answered",
       {ScriptedTransport::fail("HTTP 201 Created"),
        ScriptedTransport::fail("HTTP 204 No Content")},
       true},
      {"every attempt fails", failures(12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport script(fast.link.transport);
    script.plan(endpoint, first);
    script.plan(endpoint, c.steps);
    torve::ServiceLink link = fast.link;
    link.transport = script.transport();
    TempDir out;
    const RunOutcome got = run_in_process(scenario, standin.base_url, out.path, link);
    const size_t failed = c.steps.size();
    EXPECT_EQ(count_of(got.out, "Retrying ZIRK request...\n"), failed);
    size_t causes = 0;
    const std::string err = without_attempt_causes(got.err, causes);
    EXPECT_EQ(causes, failed);
    if (c.recovers) {
      EXPECT_EQ(got.status, 0) << got.message;
      EXPECT_EQ(err, clean.err);
      expect_same_output(clean, got, clean_dir.path, out.path);
    } else {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.message, torve::connection_failure_message());
      EXPECT_EQ(got.out.find("Ready to run TORVE:"), std::string::npos);
      // The failed run leaves no output file and no temporary file.
      EXPECT_TRUE(std::filesystem::is_empty(out.path));
    }
    // Each failed attempt is sent again, and no request more than twelve times.
    EXPECT_EQ(asked_of(script), c.recovers ? clean_asked + failed : first.size() + failed);
  }
}

}  // namespace

// The chain search, the domains, the chains, the first alignment download
// request and a later one (the wide dataset's second request).
TEST(RunRetries, EveryEndpoint) {
  WideDataset wide;
  const struct {
    Scenario scenario;
    std::string endpoint;
    bool later_request;
  } endpoints[] = {
      {tiny_search_scenario(), "search", false}, {tiny_list_scenario(), "domains", false},
      {tiny_list_scenario(), "chains", false},   {tiny_list_scenario(), "alignments", false},
      {wide.scenario(), "alignments", true},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.endpoint + (e.later_request ? " (a later request)" : ""));
    run_endpoint_retries(e.scenario, e.endpoint, e.later_request);
  }
}
