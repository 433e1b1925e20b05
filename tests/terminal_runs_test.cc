// SPDX-License-Identifier: MIT
// Whole runs of the built client with its streams on a terminal: the live
// progress line appears only on a terminal that can show it, is cleared before
// every other line and drawn again in the same write (so it never blinks),
// is cleared by Ctrl-C, ends cleanly, fits the terminal's
// width, and changes nothing of standard output or the files. One run under
// tmux reads the screen a person would see. Also where the run's size line
// shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixtures.h"
#include "output_file.h"
#include "run_dir.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";
const std::vector<std::string> OutputFiles = {"hat3", "zirk_alignments", "zirk_sequences.fa"};
const char* const LivePhases[] = {
    "template search: ", "domains: ", "sequences: ", "download: ", "combining: "};

bool is_live_line(const std::string& line) {
  for (const char* phase : LivePhases) {
    if (line.rfind(phase, 0) == 0) return true;
  }
  return false;
}

/// What a terminal shows after `bytes`: the lines that were ended (and
/// scrolled up), the bottom line as it stands, and every live line drawn
/// ("\r", the text, "\033[K"). Carriage return, line feed and clearing to the
/// end of the line are all the client may send; anything else is noted.
struct Screen {
  std::vector<std::string> lines;
  std::string bottom;
  std::vector<std::string> drawn;
  std::string unexpected;
};

Screen play(const std::string& bytes) {
  Screen s;
  std::string line;
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      const size_t clear = bytes.find("\033[K", i);
      const size_t stop = bytes.find_first_of("\r\n", i + 1);
      if (clear != std::string::npos && clear > i + 1 &&
          (stop == std::string::npos || clear < stop)) {
        s.drawn.push_back(bytes.substr(i + 1, clear - i - 1));
      }
      column = 0;
    } else if (c == '\n') {
      s.lines.push_back(line);
      line.clear();
      column = 0;
    } else if (c == '\033') {
      if (bytes.compare(i, 3, "\033[K") == 0) {
        line.resize(column);
        i += 2;
      } else {
        s.unexpected += bytes.substr(i, 8);
      }
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line += c;
      }
      ++column;
    }
  }
  s.bottom = line;
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// The lines of `shown` that belong to `stream` (those that occur in it), in order.
std::vector<std::string> only(const std::vector<std::string>& shown,
                              const std::vector<std::string>& stream) {
  std::vector<std::string> kept;
  for (const std::string& line : shown) {
    if (std::find(stream.begin(), stream.end(), line) != stream.end()) kept.push_back(line);
  }
  return kept;
}

}  // namespace

// The same run with its files and streams as files, then with its streams on
// a terminal in every combination: the files and standard output never
// change, the live line shows only where it can, and what a person sees when
// both streams share the terminal is every line of both, none torn.
TEST(TerminalRuns, LiveLineOnlyOnATerminalNothingTornNothingElseChanged) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal here";
  // Answers take a while, so that the line is drawn more than once a phase.
  Standin standin({"--data", Tiny, "--latency", "150"});
  const std::vector<std::string> args = {"-url", standin.base_url, "-i", "queries.fa"};
  RunDir plain_dir;
  const RunResult plain = run_client(args, plain_dir.dir.path);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> out_lines = lines_of(plain.out);
  const std::vector<std::string> err_lines = lines_of(plain.err);

  struct Case {
    const char* what;
    OnTerminal streams;
    std::vector<std::string> env;
    int columns;
    bool live;
  };
  const std::vector<Case> cases = {
      {"both streams on the terminal", OnTerminal::Both, {"TERM=xterm"}, 80, true},
      {"a narrow terminal", OnTerminal::Both, {"TERM=xterm"}, 24, true},
      {"standard error alone on the terminal", OnTerminal::StderrOnly, {"TERM=xterm"}, 80, true},
      {"standard output alone on the terminal", OnTerminal::StdoutOnly, {"TERM=xterm"}, 80, false},
      {"TERM=dumb", OnTerminal::Both, {"TERM=dumb"}, 80, false},
      {"TORVE_ZIRK_PROGRESS=0",
       OnTerminal::Both,
       {"TERM=xterm", "TORVE_ZIRK_PROGRESS=0"},
       80,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir dir;
    std::vector<std::string> env = c.env;
    env.push_back("COLUMNS=");
    if (c.env.size() == 1) env.push_back("TORVE_ZIRK_PROGRESS=");
    const TerminalRun r = run_client_in_terminal(args, dir.dir.path, env, c.streams, c.columns);
    ASSERT_EQ(r.status, 0) << r.terminal;
    for (const std::string& f : OutputFiles) {
      EXPECT_EQ(read_file(dir.dir.file(f)), read_file(plain_dir.dir.file(f))) << f;
    }
    const Screen screen = play(r.terminal);
    EXPECT_EQ(screen.unexpected, "");
    EXPECT_EQ(screen.bottom, "") << "the live line must be gone at the end";
    std::vector<std::string> shown;
    for (const std::string& line : screen.lines) shown.push_back(masked_phase_times(line));
    switch (c.streams) {
      case OnTerminal::Both:
        EXPECT_EQ(only(shown, out_lines), out_lines);
        EXPECT_EQ(only(shown, err_lines), err_lines);
        EXPECT_EQ(shown.size(), out_lines.size() + err_lines.size());
        break;
      case OnTerminal::StderrOnly:
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(shown, err_lines);
        break;
      case OnTerminal::StdoutOnly:
        EXPECT_EQ(shown, out_lines);
        EXPECT_EQ(r.err, plain.err);
        break;
    }
    if (!c.live) {
      EXPECT_EQ(r.terminal.find('\033'), std::string::npos);
      EXPECT_TRUE(screen.drawn.empty());
      continue;
    }
    ASSERT_FALSE(screen.drawn.empty()) << r.terminal;
    bool counted = false;
    for (const std::string& line : screen.drawn) {
      EXPECT_LE(line.size(), static_cast<size_t>(c.columns - 1)) << line;
      EXPECT_TRUE(is_live_line(line)) << line;
      counted = counted || line.find("/2 chains") != std::string::npos;
    }
    if (c.columns >= 30) {
      EXPECT_TRUE(counted) << "the domain or sequence phase counts its chains";
    }
  }
}

// A run that fails clears the live line before the failure message, which
// ends the screen.
TEST(TerminalRuns, FailureMessageEndsTheScreenCleanly) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal here";
  Standin standin({"--data", Tiny, "--latency", "150"});
  RunDir dir;
  write_file(dir.dir.file("domain_error.txt"), "c1||1||20\nc4||1||5\n");
  const TerminalRun t = run_client_in_terminal(
      {"-url", standin.base_url, "-templates", "domain_error.txt"}, dir.dir.path,
      {"TERM=xterm", "TORVE_ZIRK_PROGRESS="}, OnTerminal::Both);
  EXPECT_EQ(t.status, 1);
  const Screen screen = play(t.terminal);
  ASSERT_GE(screen.lines.size(), 2u);
  EXPECT_FALSE(screen.drawn.empty()) << t.terminal;
  EXPECT_EQ(screen.bottom, "");
  EXPECT_EQ(screen.lines[screen.lines.size() - 2], "----");
  EXPECT_EQ(screen.lines.back(), "{2 domain assignment failed d4a c4 0    0 0 0 0 []}");
}

// The size line comes after the sequences' last line and before the
// download's first, as a person reads them on the terminal; its counts are in
// the golden files and the chunking test.
TEST(TerminalRuns, SizeLineComesBeforeTheDownload) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal here";
  Standin standin({"--data", Tiny});
  RunDir dir;
  const TerminalRun t =
      run_client_in_terminal({"-url", standin.base_url, "-templates", "templates.txt"},
                             dir.dir.path, {"TERM=dumb"}, OnTerminal::Both);
  ASSERT_EQ(t.status, 0) << t.terminal;
  const size_t sequences = t.terminal.find("Querying ZIRK for sequences - [100%]");
  const size_t size = t.terminal.find(
      "torve_client: this run has 3 templates, 3 domains, 3 domain pairs (1 download request) and "
      "3 template pairs; its output files will take 1.2 kB to 2.5 kB\r\n");
  const size_t download = t.terminal.find("Downloading alignments - [0%]");
  ASSERT_NE(size, std::string::npos) << t.terminal;
  EXPECT_LT(sequences, size);
  EXPECT_LT(size, download);
}

// Under tmux, with a service that stalls one chain request and trickles the
// alignments: a person sees one progress line at the bottom, which tells the
// stall as such, moves while the answer comes in, and is gone at the end.
TEST(TerminalRuns, TmuxShowsOneMovingLine) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  Standin standin({"--data", Tiny, "--fault-rule", "chains: ok stall:6", "--fault-rule",
                   "alignments: trickle:300"});
  RunDir dir;
  // A server of its own, on its own socket, ended whatever happens.
  const std::string socket = "torve_test_" + std::to_string(getpid());
  auto tmux = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-L", socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/tmux", all);
  };
  struct Server {
    std::function<RunResult(const std::vector<std::string>&)> tmux;
    ~Server() { tmux({"kill-server"}); }
  } server{tmux};
  const std::string command = "cd '" + dir.dir.path + "' && TORVE_ZIRK_PROGRESS= '" +
                              std::string(TORVE_CLIENT_PATH) + "' -url " + standin.base_url +
                              " -templates templates.txt; echo TORVE_EXIT $?; sleep 120";
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "40", command}).status, 0);

  std::vector<std::string> seen;  // the live line at each capture where it changed
  bool stall_shown = false;
  bool ended = false;
  std::string screen;
  // The screen is read every 50 ms until the run has ended, for at most 90 s.
  auto poll_screen = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  const bool finished = poll_screen([&] {
    screen = tmux({"capture-pane", "-p"}).out;
    std::vector<std::string> live;
    for (const std::string& line : lines_of(screen)) {
      if (is_live_line(line)) live.push_back(line);
      if (line.rfind("TORVE_EXIT", 0) == 0) ended = true;
    }
    EXPECT_LE(live.size(), 1u) << screen;
    if (!live.empty()) {
      if (seen.empty() || seen.back() != live.front()) seen.push_back(live.front());
      stall_shown =
          stall_shown || live.front().find("waiting for the service for") != std::string::npos;
    }
    return ended;
  });
  ASSERT_TRUE(finished) << screen;
  EXPECT_NE(screen.find("TORVE_EXIT 0"), std::string::npos) << screen;
  for (const std::string& line : lines_of(screen)) EXPECT_FALSE(is_live_line(line)) << screen;
  EXPECT_TRUE(stall_shown) << "the stalled chain request shows as waiting";
  size_t download_lines = 0;
  for (const std::string& line : seen) download_lines += line.rfind("download: ", 0) == 0;
  EXPECT_GE(download_lines, 2u) << "the download's line moves while the answer trickles in";
}

TEST(TerminalRuns, EveryLineWrittenOverTheLiveLineBringsItBack) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal here";
  // 142 templates: the domain and sequence phases print lines while their
  // live line is up.
  WideDataset wide;
  Standin standin({"--data", wide.dir.path, "--latency", "10"});
  TempDir dir;
  const TerminalRun r = run_client_in_terminal(
      {"-url", standin.base_url, "-templates", wide.dir.file("templates.txt")}, dir.path,
      {"TERM=xterm", "COLUMNS=", "TORVE_ZIRK_PROGRESS="}, OnTerminal::Both);
  ASSERT_EQ(r.status, 0) << r.terminal;
  // A line that clears the live line ("\r\033[K" before its text) is followed
  // at once by the live line again, when its phase goes on.
  const std::string clear = "\r\033[K";
  size_t over = 0;
  size_t back = 0;
  for (size_t at = r.terminal.find(clear); at != std::string::npos;
       at = r.terminal.find(clear, at + 1)) {
    const size_t text = at + clear.size();
    if (text >= r.terminal.size() || r.terminal[text] == '\r') continue;  // a clear alone
    const size_t end = r.terminal.find("\r\n", text);
    ASSERT_NE(end, std::string::npos);
    const std::string line = r.terminal.substr(text, end - text);
    if (line.find("Querying ZIRK for") != 0 || line.find("[100%]") != std::string::npos) continue;
    ++over;
    const size_t next = end + 2;
    const size_t drawn_end = r.terminal.find("\033[K", next);
    ASSERT_NE(drawn_end, std::string::npos);
    const std::string after = r.terminal.substr(next, drawn_end - next);
    if (after.size() > 1 && after[0] == '\r' && is_live_line(after.substr(1))) ++back;
  }
  EXPECT_GE(over, 4u) << "progress lines of the domain and sequence phases over the live line";
  EXPECT_EQ(back, over) << r.terminal;
}

TEST(TerminalRuns, CtrlCLeavesNoLiveLine) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  Standin standin({"--data", Tiny, "--fault-rule", "chains: stall:60"});
  RunDir dir;
  const std::string socket = "torve_test_int_" + std::to_string(getpid());
  auto tmux = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-L", socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/tmux", all);
  };
  struct Server {
    std::function<RunResult(const std::vector<std::string>&)> tmux;
    ~Server() { tmux({"kill-server"}); }
  } server{tmux};
  // The client is the pane's process, and the pane stays once it has ended.
  const std::string command = "cd '" + dir.dir.path + "' && exec env TORVE_ZIRK_PROGRESS= '" +
                              std::string(TORVE_CLIENT_PATH) + "' -url " + standin.base_url +
                              " -templates templates.txt";
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "40", command, ";", "set-option",
                  "remain-on-exit", "on"})
                .status,
            0);
  std::string screen;
  auto screen_has = [&](const std::string& part) {
    return wait_until(
        [&] {
          screen = tmux({"capture-pane", "-p"}).out;
          return screen.find(part) != std::string::npos;
        },
        20);
  };
  ASSERT_TRUE(screen_has("waiting for the service for")) << screen;
  ASSERT_EQ(tmux({"send-keys", "C-c"}).status, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return tmux({"display", "-p", "#{pane_dead}"}).out == "1\n";
      },
      120));
  screen = tmux({"capture-pane", "-p"}).out;
  for (const std::string& line : lines_of(screen)) {
    EXPECT_EQ(line.find("waiting for the service"), std::string::npos) << screen;
    EXPECT_FALSE(is_live_line(line)) << screen;
  }
}
