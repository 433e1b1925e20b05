// SPDX-License-Identifier: MIT
// The live progress line's text: what it shows for a phase, a stalled or
// failed request, and how it shrinks to fit a narrow terminal without ever
// reaching its last column; and the line on a terminal of a FakeEnv: where it
// is drawn, how wide, how often by the run's clock, and how a console line
// goes over it. Whole runs in a terminal are in tests/terminal_runs_test.cc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_env.h"
#include "progress.h"

using torve::live_line_text;
using torve::LiveView;

namespace {

LiveView domains_view() {
  LiveView v;
  v.phase = "domains";
  v.unit = "chains";
  v.done = 120;
  v.total = 400;
  v.fraction_done = 120;
  v.elapsed_s = 3;
  return v;
}

LiveView busy_download_view() {
  LiveView v;
  v.phase = "download";
  v.unit = "pairs";
  v.done = 10000;
  v.total = 24976;
  v.fraction_done = 12500;
  v.elapsed_s = 10;
  v.request = 1;
  v.requests = 3;
  v.bytes = 5'000'000;
  v.in_request = true;
  v.answer_began = true;
  v.quiet_s = 5;
  v.attempt = 2;
  v.tries = 12;
  v.failure = "HTTP 503 Service Unavailable, body \"down for maintenance\"";
  return v;
}

}  // namespace

TEST(LiveLine, ShowsThePhaseRateTimeLeftAndTheRequestInFlight) {
  struct Case {
    const char* what;
    LiveView view;
    std::string expected;
  };
  LiveView early = domains_view();
  early.elapsed_s = 0.5;  // too soon for an estimate
  LiveView search;
  search.phase = "template search";
  search.elapsed_s = 12.7;
  search.in_request = true;
  search.quiet_s = 12.7;
  LiveView pausing = domains_view();
  pausing.phase = "sequences";
  pausing.pausing = true;
  pausing.attempt = 1;
  pausing.tries = 12;
  pausing.pause_s = 10;
  pausing.failure = "HTTP 503 Service Unavailable";
  // After a stall, the last half minute's pace (10 chains/s) tells the time left.
  LiveView after_stall = domains_view();
  after_stall.elapsed_s = 60;
  after_stall.recent_rate = 10;
  // A stall within the window: no time left to tell.
  LiveView stalled = domains_view();
  stalled.recent_rate = 0;
  LiveView counting_down = pausing;
  counting_down.pause_s = 3.2;
  LiveView quiet = busy_download_view();
  quiet.attempt = 1;
  quiet.failure.clear();
  quiet.quiet_s = 1.5;  // not yet long enough to mention
  const std::vector<Case> cases = {
      {"counts, rate, time left", domains_view(),
       "domains: 120/400 chains, 40 chains/s, 0:07 left"},
      {"no estimate in the first second", early, "domains: 120/400 chains"},
      {"a phase without a count waits for its answer", search,
       "template search: 12 s, waiting for the service for 12 s"},
      {"a failed attempt during the pause", pausing,
       "sequences: 120/400 chains, 40 chains/s, 0:07 left, attempt 1 of 12 failed, next in 10 s: "
       "HTTP 503 Service Unavailable"},
      {"the recent pace, not the phase's", after_stall,
       "domains: 120/400 chains, 10 chains/s, 0:28 left"},
      {"no pace in the recent window", stalled, "domains: 120/400 chains, 0.0 chains/s"},
      {"the pause counts down", counting_down,
       "sequences: 120/400 chains, 40 chains/s, 0:07 left, attempt 1 of 12 failed, next in 4 s: "
       "HTTP 503 Service Unavailable"},
      {"a later attempt that stalls", busy_download_view(),
       "download: 10000/24976 pairs, request 2/3, 1250 pairs/s, 5.0 MB at 500.0 kB/s, 0:10 left, "
       "no data from the service for 5 s, attempt 2 of 12 (the last failed: HTTP 503 Service "
       "Unavailable, body \"down for maintenance\")"},
      {"bytes flowing", quiet,
       "download: 10000/24976 pairs, request 2/3, 1250 pairs/s, 5.0 MB at 500.0 kB/s, 0:10 left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live_line_text(c.view, 1000), c.expected) << c.what;
  }
}

TEST(LiveLine, NarrowTerminalsGetAShorterLineNeverAWrappedOne) {
  // The parts go in order: bytes, rate, request number, time left; then the
  // line is cut, keeping its start.
  struct Case {
    int columns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {48, "domains: 120/400 chains, 40 chains/s, 0:07 left"},
      {47, "domains: 120/400 chains, 0:07 left"},
      {34, "domains: 120/400 chains"},
      {20, "domains: 120/400..."},
      {5, "doma"},
      {1, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live_line_text(domains_view(), c.columns), c.expected) << c.columns;
  }
  // Whatever the width and the state, the line stays within the terminal, in
  // printable ASCII, and what matters most (the counts, a stall, a failure)
  // goes last.
  LiveView hostile = busy_download_view();
  hostile.failure = "bad \x1b[2J\xc3\xa9 text\n";
  for (const LiveView& v : {busy_download_view(), hostile}) {
    for (int columns = 0; columns <= 300; ++columns) {
      const std::string line = live_line_text(v, columns);
      ASSERT_LE(line.size(), static_cast<size_t>(std::max(columns - 1, 0))) << columns;
      for (char ch : line) ASSERT_TRUE(ch >= 0x20 && ch <= 0x7e) << columns << ": " << line;
    }
  }
  const std::string at80 = live_line_text(busy_download_view(), 80);
  EXPECT_EQ(
      at80.rfind("download: 10000/24976 pairs, no data from the service for 5 s, attempt 2 of", 0),
      0u)
      << at80;
}

namespace {

using torve_test::FakeEnv;

/// The live line of one test on `env`, switched off again when the test ends.
struct LiveLineOn {
  explicit LiveLineOn(const torve::Env& env) { torve::live_progress_setup(env); }
  ~LiveLineOn() { torve::live_progress_stop(); }
  LiveLineOn(const LiveLineOn&) = delete;
  LiveLineOn& operator=(const LiveLineOn&) = delete;
};

/// The lines drawn by `writes` ("\r", the text, "\033[K"), in order.
std::vector<std::string> drawings(const std::vector<std::string>& writes) {
  std::vector<std::string> drawn;
  for (const std::string& bytes : writes) {
    for (size_t at = bytes.find('\r'); at != std::string::npos; at = bytes.find('\r', at + 1)) {
      const size_t end = bytes.find("\033[K", at);
      if (end != std::string::npos && end > at + 1)
        drawn.push_back(bytes.substr(at + 1, end - at - 1));
    }
  }
  return drawn;
}

}  // namespace

// Drawn only when standard error is a terminal, TERM is not "dumb" and
// TORVE_ZIRK_PROGRESS is not "0", as the run's Env says.
TEST(LiveLineOnATerminal, DrawnOnlyWhereItCanShow) {
  struct Case {
    bool terminal;
    const char* term;
    const char* setting;
    bool drawn;
  };
  for (const Case& c : {Case{true, "xterm", nullptr, true}, Case{true, nullptr, nullptr, true},
                        Case{true, "xterm", "1", true}, Case{true, "xterm", "", true},
                        Case{false, "xterm", nullptr, false}, Case{true, "dumb", nullptr, false},
                        Case{true, "xterm", "0", false}}) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + ", TERM " +
                 (c.term ? c.term : "unset") + ", setting " + (c.setting ? c.setting : "unset"));
    FakeEnv env;
    env.set_terminal(STDERR_FILENO, c.terminal ? 100 : FakeEnv::NotATerminal);
    if (c.term) env.set_variable("TERM", c.term);
    if (c.setting) env.set_variable(torve::LiveProgressVariable, c.setting);
    {
      LiveLineOn on(env);
      torve::live_phase("domains", "chains", 400);
      torve::live_done(120);
      torve::live_phase_end();
    }
    const std::vector<std::string> writes = env.terminal_writes();
    if (c.drawn) {
      ASSERT_EQ(writes.size(), 2u);
      EXPECT_EQ(writes[0], "\rdomains: 0/400 chains\033[K");
      EXPECT_EQ(writes[1], "\r\033[K");  // cleared at the phase's end
    } else {
      EXPECT_TRUE(writes.empty());
    }
  }
}

// The width is the terminal's, else COLUMNS when it is a number, else 80; the
// line stops one column short of it.
TEST(LiveLineOnATerminal, WidthFromTheTerminalThenColumnsThenEighty) {
  struct Case {
    int columns;
    const char* variable;
    size_t width;
  };
  std::vector<Case> cases = {{132, "40", 132}, {0, "40", 40},  {0, " 40", 40},
                             {0, "\t+40", 40}, {0, "040", 40}, {0, "100000", 100000},
                             {0, nullptr, 80}};
  // White space may come first, nothing else: a shell sets the number alone.
  for (const char* bad : {"", " ", "wide", "40x", "40 ", "-3", "0", "99999999999", "100001", "0x28",
                          "4_0", "+ 40", "99999999999999999999"}) {
    cases.push_back({0, bad, 80});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, COLUMNS " +
                 (c.variable ? c.variable : "unset"));
    FakeEnv env;
    env.set_terminal(STDERR_FILENO, c.columns);
    if (c.variable) env.set_variable("COLUMNS", c.variable);
    {
      LiveLineOn on(env);
      torve::live_phase(std::string(150000, 'x'), "", 0);
      torve::live_phase_end();
    }
    const std::vector<std::string> drawn = drawings(env.terminal_writes());
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].size(), c.width - 1);
  }
}

// Drawn at most every 200 ms of the run's clock, except a failed attempt,
// drawn at once.
TEST(LiveLineOnATerminal, RedrawnAtMostFiveTimesASecondOfTheRunsClock) {
  FakeEnv env;
  env.set_terminal(STDERR_FILENO, 100);
  LiveLineOn on(env);
  torve::live_phase("domains", "chains", 400);
  torve::live_done(1);
  env.advance(std::chrono::milliseconds(199));
  torve::live_done(2);
  EXPECT_EQ(drawings(env.terminal_writes()), std::vector<std::string>{"domains: 0/400 chains"});
  env.advance(std::chrono::milliseconds(1));
  torve::live_done(3);
  torve::live_attempt_failed(1, 12, "HTTP 503", 10000);
  const std::vector<std::string> drawn = drawings(env.terminal_writes());
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[1], "domains: 3/400 chains");
  EXPECT_EQ(drawn[2], "domains: 3/400 chains, attempt 1 of 12 failed, next in 10 s: HTTP 503");
}

// A console line over the live line is one write: the line cleared, the text,
// the line drawn again below it; once the phase is over, only the text.
TEST(LiveLineOnATerminal, AConsoleLineGoesOverItInOneWrite) {
  FakeEnv env;
  env.set_terminal(STDERR_FILENO, 100);
  env.set_terminal(STDOUT_FILENO, 100);
  LiveLineOn on(env);
  torve::live_phase("domains", "chains", 400);
  EXPECT_TRUE(torve::console_write(stderr, "a note\n"));
  EXPECT_TRUE(torve::console_write(stdout, "Retrying ZIRK request...\n"));
  torve::live_phase_end();
  EXPECT_TRUE(torve::console_write(stderr, "the end\n"));
  const std::vector<std::string> expected = {
      "\rdomains: 0/400 chains\033[K",
      "\r\033[Ka note\n\rdomains: 0/400 chains\033[K",
      "\r\033[KRetrying ZIRK request...\n\rdomains: 0/400 chains\033[K",
      "\r\033[K",
      "the end\n",
  };
  EXPECT_EQ(env.terminal_writes(), expected);
}
