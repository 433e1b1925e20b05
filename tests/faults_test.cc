// SPDX-License-Identifier: MIT
// Whole runs against a misbehaving service. The faults of the network and of
// the answers that the stand-in can inject are tried on each endpoint (chain
// search, domains, chains, the first alignment download request and a later
// one), with the run executed in this process through torve::run and a short
// retry pause; retries for statuses and time limits are tried in process
// through a scripted transport (torve_client/transport_test.cc). Each case states its
// outcome: recovered (retry lines, then output files identical to a clean run)
// or a clear failure (status 1 and the message that says what went wrong).
// The program itself, with its real 10-second pause, is tried in
// faults_slow_test.cc; failures that need no retry are tried here through the
// built program as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "fault_fixtures.h"
#include "service.h"
#include "test_util.h"

using namespace torve_test;

namespace {

/// A run of `scenario` against a stand-in without faults.
RunOutcome clean_run(const Scenario& scenario, const std::string& out_dir) {
  FastRetries fast;
  Standin standin({"--data", scenario.data_dir});
  return run_in_process(scenario, standin.base_url, out_dir, fast.link);
}

enum class Expect { Recovered, Fails, Warns };

struct FaultCase {
  std::string actions;  ///< the endpoint's fault list (a later chunk gets "ok " in front)
  Expect expect;
  size_t retries;  ///< retry lines printed
  /// Fails: the start of the failure message ("" for the connection message);
  /// Warns: the start of the warning line on standard error.
  std::string message;
};

/// The cases of one endpoint. `record` names the record type its answers hold,
/// `post` whether it is sent by POST.
std::vector<FaultCase> cases_for(const std::string& endpoint, bool post) {
  const std::string record = endpoint == "search"    ? "RESTSearch"
                             : endpoint == "domains" ? "RESTDomain"
                             : endpoint == "chains"  ? "RESTChain"
                                                     : "RESTAlignment";
  const std::string decode = "cannot decode " + record + ": ";
  std::vector<FaultCase> cases = {
      // Statuses other than 200, attempts that fail at their time limits and
      // attempts used up are tried per endpoint in process (torve_client/transport_test.cc);
      // these are the failures of the network itself.
      {"close-mid-body ok", Expect::Recovered, 1, ""},
      {"reset ok", Expect::Recovered, 1, ""},
      {"trickle:40", Expect::Recovered, 0, ""},
      {"long-line", Expect::Recovered, 0, ""},
      {"crlf", Expect::Recovered, 0, ""},
      {"upper-keys", Expect::Recovered, 0, ""},
      {"unknown-keys", Expect::Recovered, 0, ""},
      {"gzip", Expect::Recovered, 0, ""},
      {"bad-gzip ok", Expect::Recovered, 1, ""},
      // A chain of redirects is one attempt; 307 keeps the method and body.
      {"redirect307 redirect307 ok", Expect::Recovered, 0, ""},
      // 302 turns a POST into a GET, which the endpoint refuses: one retry.
      {"redirect ok", Expect::Recovered, post ? 1u : 0u, ""},
      // The client gives up after 10 redirects: one failed attempt.
      {"redirect-loop ok", Expect::Recovered, 1, ""},
      {"malformed-line", Expect::Fails, 0, decode},
      // The chain answer is one JSON object: a blank line after it is only
      // trailing white space. In line-by-line answers it is an empty record.
      endpoint == "chains" ? FaultCase{"blank-line", Expect::Recovered, 0, ""}
                           : FaultCase{"blank-line", Expect::Fails, 0, decode + "empty text"},
      {"wrong-type", Expect::Fails, 0,
       decode + "field \"StatusCode\": a string where an integer is wanted"},
  };
  if (endpoint == "alignments") {
    // An alignment with an error status is a warning; the run goes on without it.
    cases.push_back({"error-record", Expect::Warns, 0, "{3 "});
  } else {
    cases.push_back({"error-record", Expect::Fails, 0, "{2 "});
  }
  return cases;
}

void check_outcome(const FaultCase& c, const RunOutcome& clean, const RunOutcome& got,
                   const std::string& out_dir, const std::string& clean_dir) {
  EXPECT_EQ(count_of(got.out, "Retrying ZIRK request...\n"), c.retries) << got.out;
  switch (c.expect) {
    case Expect::Recovered: {
      EXPECT_EQ(got.status, 0) << got.message;
      size_t causes = 0;
      EXPECT_EQ(without_attempt_causes(got.err, causes), clean.err);
      EXPECT_EQ(causes, c.retries) << got.err;
      expect_same_output(clean, got, clean_dir, out_dir);
      break;
    }
    case Expect::Fails:
      EXPECT_EQ(got.status, 1);
      if (c.message.empty()) {
        EXPECT_EQ(got.message, torve::connection_failure_message());
      } else {
        EXPECT_EQ(got.message.substr(0, c.message.size()), c.message) << got.message;
      }
      EXPECT_EQ(got.out.find("Ready to run TORVE:"), std::string::npos);
      break;
    case Expect::Warns:
      EXPECT_EQ(got.status, 0) << got.message;
      EXPECT_TRUE(got.err.rfind(c.message, 0) == 0 ||
                  got.err.find("\n" + c.message) != std::string::npos)
          << got.err;
      EXPECT_EQ(got.err.find("----"), std::string::npos) << got.err;
      EXPECT_NE(got.out.find("Ready to run TORVE:"), std::string::npos);
      break;
  }
}

void run_fault_table(const Scenario& scenario, const std::string& endpoint, bool later_chunk) {
  FastRetries fast;
  TempDir dir;
  const RunOutcome clean = clean_run(scenario, dir.path);
  ASSERT_EQ(clean.status, 0) << clean.message;
  ASSERT_FALSE(clean.hat3.empty()) << "the scenario must give restraints";
  const std::string stand_in_endpoint = endpoint.substr(0, endpoint.find(' '));
  for (const FaultCase& c : cases_for(
           stand_in_endpoint, stand_in_endpoint == "search" || stand_in_endpoint == "alignments")) {
    SCOPED_TRACE(c.actions);
    TempDir out;
    Standin standin({"--data", scenario.data_dir, "--log", out.file("log"), "--fault",
                     stand_in_endpoint + ": " + (later_chunk ? "ok " : "") + c.actions});
    RunOutcome got = run_in_process(scenario, standin.base_url, out.path, fast.link);
    // A case that recovers without a retry would pass as well if its fault
    // were never applied: the stand-in's log shows that it was.
    EXPECT_TRUE(log_has_action(out.file("log"), c.actions.substr(0, c.actions.find(' '))))
        << "the fault was never applied";
    check_outcome(c, clean, got, out.path, dir.path);
    if (c.expect == Expect::Fails && c.message == "{2 " && stand_in_endpoint == "domains") {
      EXPECT_NE(got.out.find("\nQuery: c"), std::string::npos) << got.out;
    }
  }
}

/// The service goes away while the request to `endpoint` is under way (the
/// stand-in is stopped while it stalls that request). With `comes_back`, a new
/// stand-in serves the same listening socket, where the client's next attempt
/// waits for it; without, the port refuses every further attempt.
RunOutcome run_with_service_lost(const Scenario& scenario, const std::string& fault_rule,
                                 bool comes_back, const std::string& out_dir,
                                 const torve::ServiceLink& link) {
  const std::string log = out_dir + "/log";
  HandedPort port;
  auto standin = std::make_unique<Standin>(
      std::vector<std::string>{"--data", scenario.data_dir, "--log", log, "--fault", fault_rule},
      port.listener);
  if (!comes_back) port.close_listener();
  std::atomic<bool> done{false};
  std::unique_ptr<Standin> second;
  std::string restart_error;
  std::thread watcher([&] {
    // Once the request stalls, the service goes away.
    wait_until([&] { return done || log_has_action(log, "stall:30"); });
    standin->stop();
    if (!comes_back) return;
    try {
      second = std::make_unique<Standin>(
          std::vector<std::string>{"--data", scenario.data_dir, "--log", log + ".after"},
          port.listener);
    } catch (const std::exception& e) {
      restart_error = e.what();
      port.close_listener();  // the waiting attempt fails at once
    }
  });
  RunOutcome o = run_in_process(scenario, port.base_url(), out_dir, link);
  done = true;
  watcher.join();
  EXPECT_EQ(restart_error, "");
  // Both halves would pass as well if the request never stalled (the service
  // was then stopped after the run) or, coming back, if the new stand-in
  // served nothing: the logs show that the service went away mid-request
  // and that the run was finished by its successor.
  EXPECT_TRUE(log_has_action(log, "stall:30")) << "the request never stalled";
  if (comes_back) {
    EXPECT_TRUE(file_exists(log + ".after") && !read_file(log + ".after").empty())
        << "the restarted service served no request";
  }
  return o;
}

void run_lost_service(const Scenario& scenario, const std::string& fault_rule) {
  TempDir clean_dir;
  const RunOutcome clean = clean_run(scenario, clean_dir.path);
  ASSERT_EQ(clean.status, 0) << clean.message;
  {
    // Gone for good: every attempt is refused, then the connection message.
    SCOPED_TRACE("gone for good");
    FastRetries fast;
    TempDir out;
    RunOutcome got = run_with_service_lost(scenario, fault_rule, false, out.path, fast.link);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.message, torve::connection_failure_message());
    EXPECT_EQ(count_of(got.out, "Retrying ZIRK request...\n"), 12u);
    // The failed run leaves no output file and no temporary file: only the
    // stand-in's request log is there.
    for (const auto& entry : std::filesystem::directory_iterator(out.path)) {
      EXPECT_EQ(entry.path().filename(), "log");
    }
  }
  {
    // Back after a restart: the run completes as if nothing had happened.
    // The next attempt waits for the new stand-in however long it takes to
    // start, so at most the cut attempt fails (none, when the transport
    // library itself sends the request again on a fresh connection, as it
    // does for one cut on a reused connection).
    SCOPED_TRACE("back after a restart");
    FastRetries fast;
    fast.http().first_byte_timeout = std::chrono::minutes(5);
    TempDir out;
    RunOutcome got = run_with_service_lost(scenario, fault_rule, true, out.path, fast.link);
    EXPECT_EQ(got.status, 0) << got.message;
    EXPECT_LE(count_of(got.out, "Retrying ZIRK request...\n"), 1u);
    expect_same_output(clean, got, clean_dir.path, out.path);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The fault table, endpoint by endpoint: the chain search, the domains, the
// chains, the first alignment download request and a later one (the wide
// dataset's second request).

TEST(ServiceFaults, EveryFaultAtEveryEndpoint) {
  WideDataset wide;
  const struct {
    Scenario scenario;
    std::string endpoint;  ///< the stand-in's endpoint, then what of it is faulted
    bool later_chunk;
  } endpoints[] = {
      {tiny_search_scenario(), "search", false},
      {tiny_list_scenario(), "domains", false},
      {tiny_list_scenario(), "chains", false},
      {tiny_list_scenario(), "alignments", false},
      {wide.scenario(), "alignments second request", true},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.endpoint);
    run_fault_table(e.scenario, e.endpoint, e.later_chunk);
  }
}

// ---------------------------------------------------------------------------
// The service goes away in the middle of the run, for good or for a restart,
// while it stalls a request to each endpoint in turn.

TEST(ServiceLost, DuringARequestToEveryEndpoint) {
  WideDataset wide;
  const struct {
    std::string name;
    Scenario scenario;
    std::string fault_rule;
  } endpoints[] = {
      {"chain search", tiny_search_scenario(), "search: stall:30"},
      {"domains", tiny_list_scenario(), "domains: ok stall:30"},
      {"chains", tiny_list_scenario(), "chains: stall:30"},
      {"first alignment request", tiny_list_scenario(), "alignments: stall:30"},
      {"later alignment request", wide.scenario(), "alignments: ok stall:30"},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.name + " (" + e.fault_rule + ")");
    run_lost_service(e.scenario, e.fault_rule);
  }
}

// A service that is not there when the run starts.
TEST(ServiceLost, NeverThere) {
  FastRetries fast;
  ClosedPort closed;
  TempDir out;
  RunOutcome got = run_in_process(tiny_search_scenario(), closed.base_url(), out.path, fast.link);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.message, torve::connection_failure_message());
  EXPECT_EQ(count_of(got.out, "Retrying ZIRK request...\n"), 12u);
  // Nothing was created: the output files come after the domain phase.
  EXPECT_FALSE(file_exists(out.file("hat3")));
}

// ---------------------------------------------------------------------------
// The built program: failures that need no retry end with status 1, the
// "----" line and the reason, and never with a hand-off.

TEST(ServiceFaultsProgram, DecodingAndStatusFailuresEndWithStatusOne) {
  struct Case {
    std::string fault;
    std::string message;  ///< start of the line after "----"
  };
  const std::vector<Case> cases = {
      {"search: malformed-line", "cannot decode RESTSearch: "},
      {"search: error-record", "{2 "},
      {"domains: wrong-type", "cannot decode RESTDomain: field \"StatusCode\""},
      {"domains: error-record", "{2 "},
      {"chains: malformed-line", "cannot decode RESTChain: "},
      {"chains: error-record", "{2 "},
      {"alignments: malformed-line", "cannot decode RESTAlignment: "},
  };
  const Scenario scenario = tiny_search_scenario();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir out;
    Standin standin({"--data", scenario.data_dir, "--fault", c.fault});
    RunResult r = run_client(scenario.args(standin.base_url, out.path), out.path, {}, 60);
    EXPECT_EQ(r.status, 1) << r.err;
    // The tiny queries have a record without a label, which is warned of first.
    const std::string warning = "torve_client: " + scenario.input +
                                " does not look like FASTA: line 4 is a header line without a "
                                "label (FASTA records start with a line \">label\")\n";
    // A run that gets to the download says its size first.
    const std::string size_line = lines_starting(r.err, "torve_client: this run has");
    EXPECT_EQ(size_line.empty(), c.fault.rfind("alignments", 0) != 0) << r.err;
    ASSERT_EQ(r.err.rfind(warning + size_line + "----\n" + c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), size_line.empty() ? 3 : 4) << r.err;
    EXPECT_EQ(r.out.find("Retrying"), std::string::npos);
    EXPECT_EQ(r.out.find("Ready to run TORVE:"), std::string::npos);
  }
}
