// SPDX-License-Identifier: MIT
// The transport's http_query without a service: the connection-failure
// message, URLs that do not parse (no request is sent), and the retry policy
// in process: a scripted transport stands in for the network and fails chosen
// attempts, so that every case runs in milliseconds and its outcome depends
// on nothing but the script (attempts, cause lines, the answer size cap and
// the caller's watch). Whole runs whose requests to one endpoint fail until
// they recover or are used up are in tests/retries_runs_test.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fault_fixtures.h"
#include "no_requests.h"
#include "scripted_transport.h"
#include "transport.h"
#include "unit_support.h"

using namespace torve_test;
using Step = ScriptedTransport::Step;

namespace {

const std::string Url = "http://127.0.0.1:1/zirk/REST1.0/x";

QueryOutcome query(ScriptedTransport& script, const std::string& method, const std::string& body,
                   const torve::HttpSettings& settings = {},
                   const torve::BodyWatch* watch = nullptr) {
  // The program's pauses, taken on a fake clock: no test here sleeps.
  FakeEnv env;
  torve::HttpSettings fast = settings;
  fast.env = &env;
  return captured_query([&] {
    return torve::http_query(fast, script.transport(), method, Url,
                             method == "POST" ? &body : nullptr, watch);
  });
}

// One request through http_query over a link whose retry pauses take no time.
QueryOutcome query(const FastRetries& fast, const std::string& method, const std::string& url) {
  return captured_query([&] { return fast.query(method, url); });
}

std::vector<Step> failures(size_t n, const std::string& cause = "HTTP 503 Service Unavailable") {
  return std::vector<Step>(n, ScriptedTransport::fail(cause));
}

std::vector<Step> then(std::vector<Step> steps, const Step& last) {
  steps.push_back(last);
  return steps;
}

}  // namespace

// Each failed attempt gives one cause line, numbered, and one retry line; what
// a failed attempt received never reaches the answer; every attempt sends the
// same request; the twelfth failure ends the run with the connection message
// and no thirteenth attempt is made.
TEST(Retries, AttemptsCausesAndTheAnswer) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool ok;
    size_t attempts;
  };
  const std::string answer = "{\"StatusCode\":-1}\n{\"StatusCode\":17}\n";
  const std::vector<Case> cases = {
      {"answered at once", {ScriptedTransport::answer(answer)}, true, 1},
      {"two failures, one after part of an answer",
       {ScriptedTransport::fail("HTTP 503 Service Unavailable"),
        ScriptedTransport::fail("Transferred a partial file", "{\"StatusCode\":-1,\"ID1\":\"x"),
        ScriptedTransport::answer(answer)},
       true,
       3},
      {"eleven failures", then(failures(11), ScriptedTransport::answer(answer)), true, 12},
      {"twelve failures", then(failures(12), ScriptedTransport::answer(answer)), false, 12},
  };
  for (const std::string method : {"GET", "POST"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(method + ": " + c.name);
      ScriptedTransport script;
      script.plan("other", c.steps);
      const std::string body = "d1_d2\nd1_d3\n";
      const QueryOutcome q = query(script, method, body);
      EXPECT_EQ(q.ok, c.ok) << q.failure;
      if (c.ok) {
        EXPECT_EQ(q.body, answer);
      } else {
        EXPECT_EQ(q.failure, torve::connection_failure_message());
      }
      ASSERT_EQ(script.attempts().size(), c.attempts);
      for (const ScriptedTransport::Attempt& a : script.attempts()) {
        EXPECT_EQ(a.method, method);
        EXPECT_EQ(a.url, Url);
        EXPECT_EQ(a.body, method == "POST" ? body : "");
      }
      const size_t failed = c.ok ? c.attempts - 1 : c.attempts;
      EXPECT_EQ(q.out.size(), failed * std::string("Retrying ZIRK request...\n").size());
      EXPECT_EQ(q.retry_lines, failed);
      ASSERT_EQ(q.err.size(), failed);
      for (size_t k = 0; k < failed; ++k) {
        const Step& step = c.steps[k];
        EXPECT_EQ(q.err[k], "torve_client: ZIRK request failed (attempt " + std::to_string(k + 1) +
                                " of 12): " + method + " " + Url + ": " + step.text);
      }
    }
  }
}

// Eleven failures then an answer: eleven pauses of the program's 10 s, each
// counted down in steps of a second, all on the Env's clock (so no real time
// passes), with each attempt sent once the pause before it has ended.
TEST(Retries, PausesGoThroughTheEnv) {
  FakeEnv env;
  torve::HttpSettings settings;
  ASSERT_EQ(settings.retry_pause, std::chrono::seconds(10));
  settings.env = &env;
  ScriptedTransport script;
  script.plan("other", then(failures(11), ScriptedTransport::answer("ok")));
  std::vector<torve::Env::Monotonic::duration> sent_at;
  const torve::Transport scripted = script.transport();
  const torve::Transport timed = [&](const torve::AttemptRequest& request,
                                     const torve::HttpSettings& s, torve::AnswerBody& answer,
                                     std::string& why) {
    sent_at.push_back(env.elapsed());
    return scripted(request, s, answer, why);
  };
  const QueryOutcome q =
      captured_query([&] { return torve::http_query(settings, timed, "GET", Url); });
  ASSERT_TRUE(q.ok) << q.failure;
  EXPECT_EQ(q.body, "ok");
  ASSERT_EQ(sent_at.size(), 12u);
  for (size_t k = 0; k < sent_at.size(); ++k) {
    EXPECT_EQ(sent_at[k], std::chrono::seconds(10) * static_cast<int>(k)) << k;
  }
  const std::vector<torve::Env::Monotonic::duration> pauses = env.pauses();
  EXPECT_EQ(pauses, std::vector<torve::Env::Monotonic::duration>(110, std::chrono::seconds(1)));
  EXPECT_EQ(env.elapsed(), std::chrono::seconds(110));
}

// A URL that does not parse ends the run before any attempt.
TEST(Retries, UnparsableUrlMakesNoAttempt) {
  torve::HttpSettings settings;
  const std::string message = fatal_message([&] {
    torve::http_query(settings, torve_test::no_request_transport(), "GET",
                      "http://127.0.0.1:1/%zz");
  });
  EXPECT_EQ(message.rfind("parse \"http://127.0.0.1:1/%zz\": invalid URL escape", 0), 0u)
      << message;
}

// The answer size cap fails an attempt that passes it (the next one may
// answer); the caller's watch sees every attempt's body from its start, and
// what it throws ends the request at once, without another attempt.
TEST(Retries, AnswerCapAndTheCallersWatch) {
  torve::HttpSettings capped;
  capped.max_answer_bytes = 100;
  {
    ScriptedTransport script;
    script.plan("other", {ScriptedTransport::answer(std::string(101, 'a')),
                          ScriptedTransport::answer(std::string(100, 'b'))});
    const QueryOutcome q = query(script, "GET", "", capped);
    EXPECT_TRUE(q.ok) << q.failure;
    EXPECT_EQ(q.body, std::string(100, 'b'));
    ASSERT_EQ(q.err.size(), 1u);
    EXPECT_EQ(q.err[0], "torve_client: ZIRK request failed (attempt 1 of 12): GET " + Url +
                            ": the answer is larger than 100 bytes (the cap "
                            "TORVE_ZIRK_MAX_ANSWER_MB can raise)");
  }
  {
    ScriptedTransport script;
    script.plan("other", {ScriptedTransport::fail("reset", "l1\nl2\n"),
                          ScriptedTransport::answer("l1\nl2\nl3\n")});
    std::string seen;
    const torve::BodyWatch watch = [&](std::string_view piece, bool starts_body) {
      if (starts_body) seen += "|";
      seen += piece;
    };
    const QueryOutcome q = query(script, "GET", "", {}, &watch);
    EXPECT_TRUE(q.ok) << q.failure;
    EXPECT_EQ(seen, "|l1\nl2\n|l1\nl2\nl3\n");
  }
  {
    ScriptedTransport script;
    script.plan("other", {ScriptedTransport::answer("l1\nl2\nl3\n")});
    const torve::BodyWatch refuse = [](std::string_view piece, bool) {
      if (piece.find("l2") != std::string_view::npos) torve::fatal("too many lines");
    };
    const QueryOutcome q = query(script, "GET", "", {}, &refuse);
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.failure, "too many lines");
    EXPECT_EQ(script.attempts().size(), 1u);
    EXPECT_EQ(q.out, "");
  }
}

TEST(HttpQuery, FailureMessage) {
  const std::string address = torve::OperatorWebAddress;
  EXPECT_EQ(
      torve::connection_failure_message(),
      "Client was unable to connect to ZIRK server after 12 retries.\n"
      "Please check " +
          address +
          " for information about possible maintenance.\n"
          "If there is no scheduled maintenance occuring right now you may submit a bug report "
          "by contacting us at " +
          address);
}

TEST(HttpQuery, UnparsableUrlEndsTheRunAtOnce) {
  FastRetries fast;
  fast.link.transport = torve_test::no_request_transport();
  for (const std::string& url :
       {std::string("http://127.0.0.1:1/%zz"), std::string("http://127.0.0.1:1/a%"),
        std::string("http://127.0.0.1:1/a%4"), std::string("http://127.0.0.1:1/a b"),
        std::string("http://127.0.0.1:1/a\x01"), std::string("http://127.0.0.1:1/a\x7f"),
        std::string("http://127.0.0.1:99999/"), std::string("http://127.0.0.1:x/"),
        std::string("http://exa mple.org/"), std::string("://x/")}) {
    QueryOutcome outcome = query(fast, "GET", url);
    EXPECT_FALSE(outcome.ok) << url;
    EXPECT_EQ(outcome.retry_lines, 0u) << url;
    EXPECT_NE(outcome.failure.find("parse"), std::string::npos) << outcome.failure;
  }
  // The message shows the URL without its user name and password, and never
  // quotes a part of them; one whose credentials cannot be told apart shows
  // its scheme alone.
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"http://reader:s3cret@127.0.0.1:1/a b", "http://127.0.0.1:1/a b"},
           {"http://reader:s3cr%zz@127.0.0.1:1/x", "http://127.0.0.1:1/x"},
           {"http://reader:s3cr#t@127.0.0.1:1/x", "http://***"},
           {"http://reader:s3cr%zz/x@127.0.0.1:1/x", "http://***"},
           {"http://reader:s3cr@t@127.0.0.1:1/x", "http://***"}}) {
    QueryOutcome outcome = query(fast, "GET", url);
    EXPECT_FALSE(outcome.ok) << url;
    EXPECT_EQ(outcome.retry_lines, 0u) << url;
    EXPECT_EQ(outcome.failure.rfind("parse \"" + shown + "\": ", 0), 0u) << outcome.failure;
    EXPECT_EQ(outcome.failure.find("s3cr"), std::string::npos) << outcome.failure;
    EXPECT_EQ(outcome.failure.find("reader"), std::string::npos) << outcome.failure;
  }
}
