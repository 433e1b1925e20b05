// SPDX-License-Identifier: MIT
// Requests in flight without a service: a bad setting is refused before any
// request, and the window of requests under way, over a transport of the
// test's own, halves at each refusal and waits out a Retry-After within its
// cap. Whole runs with many requests under way are in tests/in_flight_runs_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"
#include "fault_fixtures.h"
#include "in_flight.h"
#include "no_requests.h"
#include "service.h"
#include "transport.h"
#include "unit_support.h"

using namespace torve_test;

TEST(InFlight, ABadSettingIsRefusedBeforeAnyRequest) {
  WideDataset wide;
  for (const char* value : {"0", "17", "four", "-1"}) {
    ScopedVariable bad(torve::ConnectionsVariable, value);
    TempDir out;
    const RunOutcome o = run_in_process(wide.scenario(), "http://127.0.0.1:9/", out.path,
                                        torve_test::no_request_link());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.message, std::string("TORVE_ZIRK_CONNECTIONS is not a whole number from 1 to "
                                     "16: \"") +
                             value + "\"");
  }
}

TEST(InFlight, ARefusalHalvesTheRequestsUnderWayForTheRestAsked) {
  struct Step {
    int status;
    int64_t retry_after_s;
    int allowed_after;  ///< of 8
  };
  // 429 without Retry-After: halved for BackOffTime; each refusal halves again.
  // A Retry-After of 0 asks for no rest: the number is whole again at once.
  // Once the rest is over, on the window's clock, it is whole again.
  const std::vector<std::vector<Step>> runs = {
      {{429, -1, 4}, {503, -1, 2}, {503, -1, 1}, {429, -1, 1}},
      {{503, 0, 8}},
  };
  for (const std::vector<Step>& steps : runs) {
    FakeEnv clock;
    torve::RequestsAhead window(8, clock);
    for (size_t k = 0; k < steps.size(); ++k) {
      const Step step = steps[k];
      FastRetries fast;
      int attempts = 0;
      fast.link.transport = [&](const torve::AttemptRequest&, const torve::HttpSettings&,
                                torve::AnswerBody& answer, std::string& why) {
        if (attempts++ > 0) return answer.add("ok");
        why = "HTTP " + std::to_string(step.status);
        answer.note_refusal(step.status, step.retry_after_s);
        return false;
      };
      window.start(static_cast<int64_t>(k), [&] { return fast.query("GET", "http://x/"); });
      captured_query([&] { return window.take(static_cast<int64_t>(k)); });
      EXPECT_EQ(window.allowed(), step.allowed_after) << k;
    }
    clock.advance(torve::BackOffTime - std::chrono::milliseconds(1));
    EXPECT_EQ(window.allowed(), steps.back().allowed_after);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(window.allowed(), 8);
  }
}

TEST(InFlight, RetryAfterIsWaitedForWithinTheCap) {
  torve::RequestsAhead window(2, torve::system_env());
  FastRetries fast;
  int attempts = 0;
  fast.link.transport = [&](const torve::AttemptRequest&, const torve::HttpSettings&,
                            torve::AnswerBody& answer, std::string& why) {
    if (attempts++ > 0) return answer.add("ok");
    why = "HTTP 429";
    answer.note_refusal(429, 1);
    return false;
  };
  fast.http().retry_pause = std::chrono::milliseconds(1);
  window.start(0, [&] { return fast.query("GET", "http://x/"); });
  const QueryOutcome q = captured_query([&] { return window.take(0); });
  EXPECT_EQ(q.body, "ok");
  EXPECT_EQ(q.retry_lines, 1u);
  // The one-second rest was waited for, not the settings' 1 ms pause.
  EXPECT_EQ(fast.env->elapsed(), std::chrono::seconds(1));
}
