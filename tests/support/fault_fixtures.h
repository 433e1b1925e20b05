// SPDX-License-Identifier: MIT
// Fixtures of the fault and bad-input tests (header only, on GoogleTest; it
// starts no process): the command line of a run on a small dataset, the run in
// this process, the outcome of a run with its three output files, one request
// sent with its console captured, and a generated dataset wide enough that
// the alignment download needs two requests. Runs of the built client are in
// run_dir.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver.h"
#include "unit_support.h"

namespace torve_test {

inline std::string tiny_dir() { return TORVE_TEST_DATA "/tiny"; }

/// The command line that puts the three output files in `out_dir`.
inline std::vector<std::string> output_args(const std::string& url, const std::string& out_dir) {
  return {"-url",        url,
          "-hat3",       out_dir + "/hat3",
          "-sequences",  out_dir + "/zirk_sequences.fa",
          "-alignments", out_dir + "/zirk_alignments"};
}

/// Standard error without the lines that say why an attempt failed; `count`
/// receives how many there were.
inline std::string without_attempt_causes(const std::string& err, size_t& count) {
  const std::string cause = "torve_client: ZIRK request failed (attempt ";
  std::string kept;
  count = 0;
  for (size_t pos = 0; pos < err.size();) {
    size_t end = err.find('\n', pos);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(pos, cause.size(), cause) == 0) {
      ++count;
    } else {
      kept.append(err, pos, end - pos);
    }
    pos = end;
  }
  return kept;
}

/// One request sent in this process and what it printed.
struct QueryOutcome {
  bool ok = false;
  std::string body;
  std::string failure;           ///< the FatalError's message
  std::string out;               ///< standard output
  std::vector<std::string> err;  ///< standard error, line by line
  size_t retry_lines = 0;        ///< "Retrying ZIRK request..." lines
};

/// Runs `send`, one request, with the console captured.
inline QueryOutcome captured_query(const std::function<std::string()>& send) {
  QueryOutcome q;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    q.body = send();
    q.ok = true;
  } catch (const torve::FatalError& e) {
    q.failure = e.message;
  }
  q.out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  for (size_t pos = 0; pos < err.size();) {
    const size_t end = err.find('\n', pos);
    q.err.push_back(err.substr(pos, end - pos));
    pos = end == std::string::npos ? err.size() : end + 1;
  }
  q.retry_lines = count_of(q.out, "Retrying ZIRK request...\n");
  return q;
}

/// What the client is run on: a dataset for the stand-in, and the input file
/// or template list given to the client.
struct Scenario {
  std::string data_dir;
  std::string input;      ///< -i, or empty
  std::string templates;  ///< -templates, or empty

  /// The command line with the output files in `out_dir`.
  std::vector<std::string> args(const std::string& url, const std::string& out_dir) const {
    std::vector<std::string> a = output_args(url, out_dir);
    if (!input.empty()) a.insert(a.end(), {"-i", input});
    if (!templates.empty()) a.insert(a.end(), {"-templates", templates});
    return a;
  }
};

/// The tiny dataset through the chain search.
inline Scenario tiny_search_scenario() { return {tiny_dir(), tiny_dir() + "/queries.fa", ""}; }
/// The tiny dataset through its template list (three templates on two chains).
inline Scenario tiny_list_scenario() { return {tiny_dir(), "", tiny_dir() + "/templates.txt"}; }

/// The outcome of one run: status, console, failure message and output files.
struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string message;  ///< the FatalError's message (in-process runs)
  std::string hat3, sequences, listing;
  void read_files(const std::string& dir) {
    hat3 = torve_test::read_file(dir + "/hat3");
    sequences = torve_test::read_file(dir + "/zirk_sequences.fa");
    listing = torve_test::read_file(dir + "/zirk_alignments");
  }
  /// The outcome of a run of the built program that wrote into `dir`.
  static RunOutcome of(const torve_test::RunResult& r, const std::string& dir) {
    RunOutcome o;
    o.status = r.status;
    o.out = r.out;
    o.err = r.err;
    o.read_files(dir);
    return o;
  }
};

/// Standard output without retry lines, with the service address and the
/// output directory replaced, so that two runs can be compared.
inline std::string comparable_console(std::string out, const std::string& dir) {
  out = replace_all(out, "Retrying ZIRK request...\n", "");
  size_t from = out.find("Querying from ");
  if (from != std::string::npos) out.erase(from, out.find('\n', from) - from);
  out = replace_all(out, dir, "DIR");
  return out;
}

/// The run recovered: same files, byte for byte, and the same console apart
/// from the retry lines.
inline void expect_same_output(const RunOutcome& clean, const RunOutcome& got,
                               const std::string& clean_dir, const std::string& dir) {
  EXPECT_TRUE(got.hat3 == clean.hat3) << "restraint file differs";
  EXPECT_TRUE(got.sequences == clean.sequences) << "sequence file differs";
  EXPECT_TRUE(got.listing == clean.listing) << "listing differs";
  EXPECT_EQ(comparable_console(got.out, dir), comparable_console(clean.out, clean_dir));
}

/// Runs the whole client in this process, as main() would, into `out_dir`,
/// reaching the service through `link`.
inline RunOutcome run_in_process(const Scenario& scenario, const std::string& url,
                                 const std::string& out_dir, const torve::ServiceLink& link) {
  std::vector<std::string> args = scenario.args(url, out_dir);
  RunOutcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    o.status = torve::run(args, link);
  } catch (const torve::FatalError& e) {
    o.status = 1;
    o.message = e.message;
  }
  o.out = testing::internal::GetCapturedStdout();
  o.err = masked_phase_times(testing::internal::GetCapturedStderr());
  o.read_files(out_dir);
  return o;
}

/// Runs the client on `args` in this process as main() does: the run's
/// status, or 1 with the failure's message on standard error; the console
/// captured (phase times masked). Any other exception fails the test.
inline RunResult run_as_main(const std::vector<std::string>& args, const torve::ServiceLink& link,
                             const torve::Env& env = torve::system_env()) {
  RunResult r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    r.status = torve::run(args, link, env);
  } catch (const torve::FatalError& e) {
    torve::report_fatal(e);
    r.status = 1;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    throw;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = masked_phase_times(testing::internal::GetCapturedStderr());
  return r;
}

/// 142 one-domain chains of 8 residues (10011 domain pairs: a full request of
/// 10000 pairs and a second of 11) with alignments in both requests, and the
/// template list of all of them.
struct WideDataset {
  torve_test::TempDir dir;
  static constexpr int Chains = 142;

  static std::string chain_id(int k) {
    char id[8];
    std::snprintf(id, sizeof id, "w%03d", k);
    return id;
  }
  static std::string sequence(int k) {
    static const char Letters[] = "ACDEFGHIKLMNPQRSTVWY";
    std::string s;
    unsigned x = 2654435761u * static_cast<unsigned>(k + 1);
    for (int i = 0; i < 8; ++i) {
      x = x * 1103515245u + 12345u;
      s += Letters[(x >> 16) % 20];
    }
    return s;
  }

  WideDataset() {
    std::string chains, domains, alignments, list;
    for (int k = 0; k < Chains; ++k) {
      const std::string id = chain_id(k);
      chains += R"({"StatusCode":-1,"StatusMessage":"","PDBID":")" + id +
                R"(","DepositionDate":"","Sequence":")" + sequence(k) +
                R"(","Length":8})"
                "\n";
      domains += R"({"StatusCode":-1,"StatusMessage":"","DomainID":")" + id + R"(D","PDBID":")" +
                 id + R"(","Length":8,"Sequence":")" + sequence(k) +
                 R"(","Segments":"A:1-8","ResidueNumbers":"1-8","Start":1,"End":8,)"
                 R"("SliceStart":0,"SliceEnd":8})"
                 "\n";
      list += id + "||1||8\n";
    }
    // (0,1) travels in the first request; (137,139) and (140,141) in the second.
    for (auto [a, b] : {std::pair{0, 1}, std::pair{137, 139}, std::pair{140, 141}}) {
      alignments += R"({"StatusCode":-1,"StatusMessage":"","SCORE":72,"ID1":")" + chain_id(a) +
                    R"(D","ID2":")" + chain_id(b) + R"(D","PRIMS1":")" + sequence(a) +
                    R"(","SECOS1":"HHHHHHHH","PRIMS2":")" + sequence(b) +
                    R"(","SECOS2":"HHHHHHHH","EQUIVALENCE":"99999999","LOWSIMILARITY":false})"
                    "\n";
    }
    torve_test::write_file(dir.file("chains.jsonl"), chains);
    torve_test::write_file(dir.file("domains.jsonl"), domains);
    torve_test::write_file(dir.file("alignments.jsonl"), alignments);
    torve_test::write_file(dir.file("templates.txt"), list);
  }

  Scenario scenario() const { return {dir.path, "", dir.file("templates.txt")}; }
};

}  // namespace torve_test
