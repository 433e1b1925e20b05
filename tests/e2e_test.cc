// SPDX-License-Identifier: MIT
// Whole runs of the built client against the stand-in service: console output,
// exit status and the three output files compared with golden files, the
// chunking of the alignment download, and the sample dataset compared with an
// independent reference implementation.
//
// Set TORVE_UPDATE_GOLDEN=1 to rewrite the golden files from the current
// output (then review the diff by hand).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output_file.h"
#include "run_dir.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";
const std::string Golden = std::string(TORVE_TEST_DATA) + "/e2e";
const std::vector<std::string> OutputFiles = {"hat3", "zirk_alignments", "zirk_sequences.fa"};

void expect_golden(const std::string& name, const std::string& file, const std::string& actual) {
  const std::string path = Golden + "/" + name + "/" + file;
  if (std::getenv("TORVE_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(Golden + "/" + name);
    write_file(path, actual);
    return;
  }
  ASSERT_TRUE(file_exists(path)) << path;
  EXPECT_EQ(actual, read_file(path)) << name << "/" << file;
}

struct GoldenScenario {
  std::string name;
  std::vector<std::string> args;  // "@URL@" stands for the stand-in's base URL
  int status;
};

}  // namespace

TEST(EndToEnd, TinyScenariosMatchGoldenFiles) {
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  const std::vector<GoldenScenario> scenarios = {
      {"search", {"-url", "@URL@", "-i", "queries.fa"}, 0},
      {"templates", {"-url", "@URL@", "-templates", "templates.txt"}, 0},
      {"both", {"-url=@URL@", "-templates", "templates.txt", "-i", "queries.fa"}, 0},
      {"options",
       {"-url", "@URL@", "-templates", "templates.txt", "-slice=false", "-alpha", "0.3", "-length",
        "2", "-lookaround", "1", "-filter", "0", "-hat3", "out dir/r.hat3", "-sequences",
        "out dir/s.fa", "-alignments", "out dir/a.txt"},
       0},
      {"no_templates", {"-url", "@URL@", "-templates", "empty.txt", "-i", "queries.fa"}, 0},
      {"domain_error", {"-url", "@URL@", "-templates", "domain_error.txt"}, 1},
      {"chain_error", {"-url", "@URL@", "-templates", "chain_error.txt"}, 1},
      {"range_outside_chain", {"-url", "@URL@", "-templates", "outside.txt"}, 1},
  };
  for (const GoldenScenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    RunDir dir;
    std::filesystem::create_directories(dir.file("out dir"));
    write_file(dir.file("domain_error.txt"), "c1||1||20\nc4||1||5\n");
    std::vector<std::string> args;
    for (const std::string& a : s.args) args.push_back(replace_all(a, "@URL@", standin.base_url));
    RunResult r = run_client(args, dir.dir.path);
    EXPECT_EQ(r.status, s.status);
    expect_golden(s.name, "stdout", replace_all(r.out, standin.base_url, "@URL@"));
    expect_golden(s.name, "stderr", r.err);
    const bool custom = s.name == "options";
    const std::vector<std::string> paths =
        custom ? std::vector<std::string>{"out dir/r.hat3", "out dir/a.txt", "out dir/s.fa"}
               : OutputFiles;
    for (size_t f = 0; f < OutputFiles.size(); ++f) {
      const std::string path = dir.file(paths[f]);
      expect_golden(s.name, OutputFiles[f], file_exists(path) ? read_file(path) : "<missing>\n");
    }
  }
  // The first request is the chain search of the first scenario: the user's
  // sequences as FASTA, an empty label replaced by the record's position, and
  // no headers of the client's own.
  std::vector<LoggedRequest> requests = read_request_log(logs.file("requests.log"));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/zirk/REST1.0/chain_search_sequence?limit=5");
  EXPECT_EQ(requests[0].body, ">q1 first query\nMKVLATWCHWGKPEDRNQYF\n>1\nKILAWCHWGST\n");
  for (const char* header : {"Content-Type", "Accept", "Expect"}) {
    EXPECT_FALSE(requests[0].has_header(header)) << header;
  }
}

// 142 distinct domains make 10011 domain pairs: one request of 10000 lines and
// one of 11, announced as 0 and 99 percent.
TEST(EndToEnd, DownloadIsChunkedAtTenThousandPairs) {
  TempDir data;
  std::string chains, domains, alignments, list;
  std::vector<std::string> ids;
  for (int k = 0; k < 142; ++k) {
    char id[16];
    std::snprintf(id, sizeof id, "t%03d", k);
    ids.push_back(std::string(id) + "d");
    chains += std::string(R"({"StatusCode":-1,"PDBID":")") + id +
              R"(","Sequence":"MKWVC","Length":5})" + "\n";
    domains += std::string(R"({"StatusCode":-1,"DomainID":")") + id + R"(d","PDBID":")" + id +
               R"(","ResidueNumbers":"1-5"})" + "\n";
    list += std::string(id) + "||1||5\n";
  }
  // One stored alignment, under the later identifier first.
  alignments += R"({"StatusCode":-1,"ID1":"t141d","ID2":"t000d","PRIMS1":"MKWVC","SECOS1":"HHHHH",)"
                R"("PRIMS2":"MKWVC","SECOS2":"HHHHH","EQUIVALENCE":"99999"})"
                "\n";
  write_file(data.file("chains.jsonl"), chains);
  write_file(data.file("domains.jsonl"), domains);
  write_file(data.file("alignments.jsonl"), alignments);
  write_file(data.file("list.txt"), list);
  Standin standin({"--data", data.path, "--log", data.file("requests.log")});
  TempDir run;
  RunResult r =
      run_client({"-url", standin.base_url, "-templates", data.file("list.txt")}, run.path);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> bodies;
  for (const LoggedRequest& q : read_request_log(data.file("requests.log"))) {
    if (q.target.find("domain_alignments") != std::string::npos) {
      EXPECT_EQ(q.method, "POST");
      EXPECT_EQ(q.target, "/zirk/REST1.0/domain_alignments?format=JSON");
      bodies.push_back(q.body);
    }
  }
  std::string expected_first, expected_second;
  int64_t count = 0;
  for (size_t x = 0; x < ids.size(); ++x) {
    for (size_t y = x + 1; y < ids.size(); ++y) {
      (count++ < 10000 ? expected_first : expected_second) += ids[x] + "_" + ids[y] + "\n";
    }
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], expected_first);
  EXPECT_EQ(bodies[1], expected_second);
  EXPECT_EQ(lines_starting(r.err, "torve_client: this run has"),
            "torve_client: this run has 142 templates, 142 domains, 10011 domain pairs (2 download "
            "requests) and 10011 template pairs; its output files will take 1.5 MB to 3.3 MB\n");

  auto position = [&](const std::string& line) { return r.out.find(line + "\n"); };
  const size_t d0 = position("Downloading alignments - [0%]");
  const size_t d99 = position("Downloading alignments - [99%]");
  const size_t d100 = position("Downloading alignments - [100%]");
  const size_t c0 = position("Combining domain alignments - [0%]");
  const size_t c99 = position("Combining domain alignments - [99%]");
  const size_t c100 = position("Combining domain alignments - [100%]");
  for (size_t p : {d0, d99, d100, c0, c99, c100}) ASSERT_NE(p, std::string::npos) << r.out;
  EXPECT_LT(d0, d99);
  EXPECT_LT(d99, d100);
  EXPECT_LT(d100, c0);
  EXPECT_LT(c0, c99);
  EXPECT_LT(c99, c100);
  EXPECT_NE(r.out.find("Querying ZIRK for domains - [17%]\n"), std::string::npos);

  // The pair t000 / t141 is the only one joined by a domain alignment (found
  // under the swapped key), so it alone has restraints; the filter keeps both.
  EXPECT_EQ(read_file(run.file("hat3")),
            "0 1 1 9.00000 0 0 0 0 k\n0 1 1 9.00000 1 1 1 1 k\n0 1 1 9.00000 2 2 2 2 k\n"
            "0 1 1 9.00000 3 3 3 3 k\n0 1 1 9.00000 4 4 4 4 k\n");
  EXPECT_EQ(read_file(run.file("zirk_sequences.fa")),
            ">ZIRK_t000||1||5||1\nMKWVC\n>ZIRK_t141||1||5||1\nMKWVC\n");
}

// The sample dataset's queries, run as the demo runs them, give exactly the
// files that the reference implementation writes for the same templates.
TEST(EndToEnd, SampleRunMatchesReferenceImplementation) {
  const std::string sample = std::string(TORVE_SOURCE_DIR) + "/examples/sample";
  TempDir dir;
  // The hits table lists template, start and end in its third to fifth columns.
  std::string list;
  std::istringstream hits(read_file(sample + "/queries_hits.tsv"));
  std::string line;
  std::getline(hits, line);  // header
  while (std::getline(hits, line)) {
    std::istringstream fields(line);
    std::string query, rank, chain, start, end;
    if (fields >> query >> rank >> chain >> start >> end)
      list += chain + "||" + start + "||" + end + "\n";
  }
  write_file(dir.file("list.txt"), list);
  std::filesystem::create_directories(dir.file("client"));
  std::filesystem::create_directories(dir.file("reference"));

  Standin standin({"--data", sample});
  RunResult r =
      run_client({"-url", standin.base_url, "-i", sample + "/queries.fa"}, dir.file("client"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Ready to run TORVE:\n  torve --seedtable ./hat3 --localpair --maxiterate "
                       "100 ./zirk_sequences.fa\n"),
            std::string::npos);

  RunResult ref = run_program("/usr/bin/python3",
                              {std::string(TORVE_SOURCE_DIR) + "/tests/oracle/reference_run.py",
                               "--data", sample, "--templates", dir.file("list.txt"), "--input",
                               sample + "/queries.fa", "--out", dir.file("reference")},
                              "", {}, 600);
  ASSERT_EQ(ref.status, 0) << ref.err;
  for (const std::string& f : OutputFiles) {
    const std::string mine = read_file(dir.file("client/" + f));
    EXPECT_FALSE(mine.empty()) << f;
    EXPECT_TRUE(mine == read_file(dir.file("reference/" + f))) << f << " differs";
  }
  // The copies in tests/data/sample, which the test of the installed packages
  // (debian/tests) compares its run with, stay those of this run.
  for (const std::string f : {"hat3", "zirk_sequences.fa"}) {
    EXPECT_TRUE(read_file(dir.file("client/" + f)) ==
                read_file(std::string(TORVE_TEST_DATA) + "/sample/" + f))
        << "tests/data/sample/" << f << " differs from this run's file";
  }
  // The summary line, counted from the reference's files: templates from the
  // list, kept ones from the sequence file, joined pairs from the listing.
  auto count = [](const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  const std::string listing = read_file(dir.file("reference/zirk_alignments"));
  std::set<std::string> distinct;  // the hits list names some templates twice
  std::istringstream list_lines(read_file(dir.file("list.txt")));
  for (std::string l; std::getline(list_lines, l);) distinct.insert(l);
  const size_t templates = distinct.size();
  const size_t pairs = templates * (templates - 1) / 2;
  const size_t kept = count(read_file(dir.file("reference/zirk_sequences.fa")), ">ZIRK_");
  const size_t joined = pairs - count(listing, " lowsimilarity\n");
  // The dropped templates: those of the list that the reference's sequence
  // file does not hold, in byte order (the order of the set).
  const std::string kept_records = read_file(dir.file("reference/zirk_sequences.fa"));
  std::string dropped;
  size_t named = 0;
  for (const std::string& t : distinct) {
    if (kept_records.find(">ZIRK_" + t + "||") != std::string::npos) continue;
    if (named < 20) dropped += (named ? ", " : "") + t;
    ++named;
  }
  if (named > 20) dropped += ", and " + std::to_string(named - 20) + " more";
  ASSERT_EQ(named, templates - kept);
  // The size line before the download and the phase times after combining
  // come first; the domains are counted by the reference.
  size_t reference_templates = 0;
  size_t domains = 0;
  ASSERT_EQ(
      std::sscanf(ref.out.c_str(), "templates %zu domains %zu", &reference_templates, &domains), 2)
      << ref.out;
  ASSERT_EQ(reference_templates, templates);
  const std::string size_line = "torve_client: this run has " + std::to_string(templates) +
                                " templates, " + std::to_string(domains) + " domains, " +
                                std::to_string(domains * (domains - 1) / 2) +
                                " domain pairs (1 download request) and " + std::to_string(pairs) +
                                " template pairs" + "; its output files will take # to #\n";
  // The disk space named there holds the files the run wrote: at least its
  // first figure, at most its second (both rounded to a tenth of their unit).
  std::smatch space;
  ASSERT_TRUE(std::regex_search(
      r.err, space,
      std::regex("; its output files will take ([0-9.]+) (kB|MB) to ([0-9.]+) (kB|MB)\n")))
      << r.err;
  auto bytes = [](const std::string& number, const std::string& unit) {
    return std::stod(number) * (unit == "kB" ? 1e3 : 1e6);
  };
  double written = 0;
  for (const std::string& f : OutputFiles) {
    written += static_cast<double>(std::filesystem::file_size(dir.file("client/" + f)));
  }
  EXPECT_LE(bytes(space[1], space[2]) * 0.999, written);
  EXPECT_GE(bytes(space[3], space[4]) * 1.001, written);
  r.err = std::regex_replace(
      r.err, std::regex("(output files will take )[0-9.]+ (kB|MB) to [0-9.]+ (kB|MB)"), "$1# to #");
  const std::string times_line =
      "torve_client: time per phase: template search # s, domains # s, sequences # s, download # "
      "s, combining # s\n";
  EXPECT_EQ(r.err, size_line + times_line + "torve_client: " + std::to_string(templates) +
                       " templates found, " + std::to_string(kept) + " kept and " +
                       std::to_string(templates - kept) + " dropped by the filter; " +
                       std::to_string(joined) + " of " + std::to_string(pairs) +
                       " template pairs joined by structural alignments; " +
                       std::to_string(count(read_file(dir.file("reference/hat3")), "\n")) +
                       " restraint lines written\n" +
                       (named == 0 ? ""
                                   : "torve_client: " + std::to_string(named) +
                                         (named == 1 ? " template" : " templates") +
                                         " dropped by the filter: " + dropped + "\n"));
}

// Templates of ambiguity letters B and Z, against N and Q: the client's files
// equal those of the reference implementation, which reads the classic matrix.
TEST(EndToEnd, AmbiguityLettersScoreAsInTheClassicMatrix) {
  const std::string data = std::string(TORVE_TEST_DATA) + "/ambiguity";
  TempDir dir;
  std::filesystem::create_directories(dir.file("client"));
  std::filesystem::create_directories(dir.file("reference"));
  Standin standin({"--data", data});
  RunResult r =
      run_client({"-url", standin.base_url, "-templates", data + "/templates.txt", "-alpha", "1"},
                 dir.file("client"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Z-Q and B-N score 3 here and 4 in the later NCBI revision: digit 2, not 3, at -alpha 1.
  const std::string listing = read_file(dir.file("client/zirk_alignments"));
  EXPECT_NE(listing.find("Equivalence     992222222222222222229\n"), std::string::npos) << listing;
  EXPECT_NE(read_file(dir.file("client/hat3")).find("0 1 1 2.00000 19 19 19 19 k\n"),
            std::string::npos);

  RunResult ref = run_program(
      "/usr/bin/python3",
      {std::string(TORVE_SOURCE_DIR) + "/tests/oracle/reference_run.py", "--data", data,
       "--templates", data + "/templates.txt", "--alpha", "1", "--out", dir.file("reference")},
      "", {}, 120);
  ASSERT_EQ(ref.status, 0) << ref.err;
  for (const std::string& f : OutputFiles) {
    EXPECT_TRUE(read_file(dir.file("client/" + f)) == read_file(dir.file("reference/" + f)))
        << f << " differs";
  }
}
