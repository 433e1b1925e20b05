// SPDX-License-Identifier: MIT
// Whole runs on a generated dataset, once on one processor (taskset -c 0) and
// once on every usable processor: the combining phase must leave the same
// files whatever the thread count, also when a template pair in the middle
// ends the run. With a single usable processor both runs would combine on one
// thread, so the tests say they were skipped instead of passing for nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "no_requests.h"
#include "ordered_pool.h"
#include "output_file.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const char* const Taskset = "/usr/bin/taskset";

// Why the comparison cannot be made here, or empty when it can.
std::string reason_to_skip() {
  if (!file_exists(Taskset)) return std::string("no ") + Taskset;
  if (torve::usable_processors() < 2) {
    return "only one usable processor: the second run would also combine on one thread";
  }
  return "";
}
const std::vector<std::string> OutputFiles = {"hat3", "zirk_alignments", "zirk_sequences.fa"};

// 4 families of 3 chains, 2 hit ranges each: 24 templates, 276 template pairs.
void make_dataset(const std::string& dir) {
  RunResult made = run_program(
      "/usr/bin/python3", {std::string(TORVE_SOURCE_DIR) + "/tools/make_synthetic_dataset.py", dir,
                           "--families", "4", "--chains", "3", "--ranges", "2"});
  ASSERT_EQ(made.status, 0) << made.err;
}

struct ClientRun {
  RunResult result;
  std::vector<std::string> files;  // contents of OutputFiles
};

// Runs the client in its own directory of `work`, under taskset -c 0 when `one`.
ClientRun run_client_on(const TempDir& work, const std::string& data, const std::string& url,
                        bool one) {
  const std::string dir = work.file(one ? "one" : "all");
  run_program("/bin/mkdir", {"-p", dir});
  const std::vector<std::string> args = {"-templates", data + "/templates.txt", "-url", url};
  ClientRun run;
  if (one) {
    std::vector<std::string> all = {"-c", "0"};
    for (const std::string& a : client_command(args)) all.push_back(a);
    run.result = run_program(Taskset, all, dir);
  } else {
    run.result = run_client(args, dir);
  }
  for (const std::string& f : OutputFiles) {
    run.files.push_back(file_exists(dir + "/" + f) ? read_file(dir + "/" + f) : "<missing>");
  }
  return run;
}

}  // namespace

TEST(Threads, OneAndAllProcessorsWriteTheSameFiles) {
  if (const std::string why = reason_to_skip(); !why.empty()) GTEST_SKIP() << why;
  TempDir work;
  make_dataset(work.file("data"));
  Standin standin({"--data", work.file("data")});
  const ClientRun one = run_client_on(work, work.file("data"), standin.base_url, true);
  const ClientRun all = run_client_on(work, work.file("data"), standin.base_url, false);
  ASSERT_EQ(one.result.status, 0) << one.result.err;
  ASSERT_EQ(all.result.status, 0) << all.result.err;
  EXPECT_EQ(one.result.out, all.result.out);
  for (size_t k = 0; k < OutputFiles.size(); ++k) {
    EXPECT_TRUE(one.files[k] == all.files[k]) << OutputFiles[k] << " differs";
  }
  // 24 self alignments and 276 pair entries, restraints written.
  EXPECT_EQ(count_of(lines_starting(all.files[1], "Query "), "\n"), 24u + 276u);
  EXPECT_FALSE(all.files[0].empty());
}

TEST(Threads, FailingPairEndsTheRunAlikeInEitherMode) {
  if (const std::string why = reason_to_skip(); !why.empty()) GTEST_SKIP() << why;
  TempDir work;
  const std::string data = work.file("data");
  make_dataset(data);
  // A letter among the digits of the alignment of chains s001B and s001C (one
  // domain each, same family, so the record is kept), in a column where both
  // sides have residues.
  std::string records = read_file(data + "/alignments.jsonl");
  const size_t line = records.find("\"ID1\":\"s001B01\",\"ID2\":\"s001C01\"");
  ASSERT_NE(line, std::string::npos);
  auto text_at = [&](const std::string& key) {
    const size_t start = records.find("\"" + key + "\":\"", line) + key.size() + 4;
    return std::make_pair(start, records.substr(start, records.find('"', start) - start));
  };
  const auto [p1_at, prims1] = text_at("PRIMS1");
  const auto [p2_at, prims2] = text_at("PRIMS2");
  const auto [eq_at, equivalence] = text_at("EQUIVALENCE");
  size_t column = prims1.size() / 2;
  while (prims1[column] == '-' || prims2[column] == '-') ++column;
  records[eq_at + column] = 'x';
  write_file(data + "/alignments.jsonl", records);

  Standin standin({"--data", data});
  const ClientRun one = run_client_on(work, data, standin.base_url, true);
  const ClientRun all = run_client_on(work, data, standin.base_url, false);
  EXPECT_EQ(one.result.status, 1);
  EXPECT_EQ(all.result.status, 1);
  EXPECT_EQ(one.result.err, all.result.err);
  EXPECT_NE(
      all.result.err.find(
          "Equivalence character 'x' of the alignment s001B01_s001C01 is not a decimal digit."),
      std::string::npos)
      << all.result.err;
  // The progress up to the failing pair is the same in both modes, and the
  // failed run leaves no output file behind in either.
  EXPECT_EQ(one.result.out, all.result.out);
  EXPECT_NE(all.result.out.find("Combining domain alignments - [0%]\n"), std::string::npos);
  for (size_t k = 0; k < OutputFiles.size(); ++k) {
    EXPECT_EQ(one.files[k], "<missing>") << OutputFiles[k];
    EXPECT_EQ(all.files[k], "<missing>") << OutputFiles[k];
  }
}

namespace {

// Tasks (threads) of process `pid` now, 0 when it has ended (also while it
// waits, ended, to be reaped).
size_t tasks_of(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t state = stat.rfind(") ");
  if (state == std::string::npos || stat[state + 2] == 'Z') return 0;
  size_t n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ++n;
  }
  return n;
}

// 40 templates of 3,000 random residues, one domain each and no domain
// alignments: 780 template pairs, whose combining lasts about a second on a few
// threads, long beside the few milliseconds in which the pool starts them.
void make_long_dataset(const std::string& dir) {
  run_program("/bin/mkdir", {"-p", dir});
  std::string chains, domains, templates;
  uint64_t state = 27;
  const char* const Letters = "ACDEFGHIKLMNPQRSTVWY";
  for (int c = 0; c < 40; ++c) {
    const std::string name = "long" + std::to_string(c);
    std::string sequence(3000, 'A');
    for (char& r : sequence) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      r = Letters[(state >> 33) % 20];
    }
    chains += "{\"StatusCode\":-1,\"PDBID\":\"" + name + "\",\"Sequence\":\"" + sequence + "\"}\n";
    domains += "{\"StatusCode\":-1,\"DomainID\":\"" + name + "d\",\"PDBID\":\"" + name +
               "\",\"ResidueNumbers\":\"1-3000\"}\n";
    templates += name + "||1||3000\n";
  }
  write_file(dir + "/chains.jsonl", chains);
  write_file(dir + "/domains.jsonl", domains);
  write_file(dir + "/alignments.jsonl", "");
  write_file(dir + "/templates.txt", templates);
}

}  // namespace

// TORVE_THREADS holds the combining to its number of threads: the client's
// tasks are counted while it runs. The pool starts its workers when the
// combining begins and joins them at its end, and nothing else of the client
// runs a thread of its own then, so the client has exactly that many tasks
// during the phase (the calling thread is one of the workers).
TEST(Threads, TheThreadSettingIsHonoured) {
#ifdef TORVE_CLIENT_EMULATED
  // The emulator has threads of its own, and the combining of 780 long pairs
  // takes minutes under it.
  GTEST_SKIP() << "the client runs under a user-mode emulator: its tasks are the emulator's";
#endif
  if (torve::usable_processors() < 3) GTEST_SKIP() << "fewer than 3 usable processors";
  TempDir work;
  make_long_dataset(work.file("data"));
  Standin standin({"--data", work.file("data")});
  for (const size_t threads : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(threads);
    const std::string dir = work.file("run" + std::to_string(threads));
    run_program("/bin/mkdir", {"-p", dir});
    std::vector<std::string> command =
        client_command({"-templates", work.file("data/templates.txt"), "-url", standin.base_url,
                        "-alignments", "/dev/null"});
    const std::string program = command.front();
    command.erase(command.begin());
    // The combining after the download: under it, the download's thread is
    // there as well.
    StartedProgram client(program, command, dir,
                          {"TORVE_THREADS=" + std::to_string(threads), "TORVE_ZIRK_OVERLAP=0"});
    size_t most = 0;
    bool reached = false;
    // Until the run ends: the most tasks seen, and whether the set number was
    // reached (it is held for the whole combining phase).
    wait_until(
        [&] {
          const size_t now = tasks_of(client.pid);
          most = std::max(most, now);
          reached = reached || now == threads;
          return now == 0;
        },
        120);
    const RunResult r = client.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(reached);
    EXPECT_EQ(most, threads);
  }
}

// A bad value is refused before anything is sent, by both programs.
TEST(Threads, BadThreadSettingsAreRefused) {
  const NoRequestPort nowhere;
  for (const char* value : {"0", "-2", "two", "1025", "3 "}) {
    SCOPED_TRACE(value);
    const RunResult r = run_client({"-templates", "/nonexistent", "-url", nowhere.url()}, "",
                                   {std::string("TORVE_THREADS=") + value});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TORVE_THREADS is not a whole number of threads from 1 to 1024: \"" +
                         std::string(value) + "\""),
              std::string::npos)
        << r.err;
  }
}
