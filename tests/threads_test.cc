// SPDX-License-Identifier: MIT
// Whole runs on a generated dataset, once on one processor (taskset -c 0) and
// once on every usable processor: the combining phase must leave the same
// files whatever the thread count, also when a template pair in the middle
// ends the run. With a single usable processor both runs would combine on one
// thread, so the tests say they were skipped instead of passing for nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
