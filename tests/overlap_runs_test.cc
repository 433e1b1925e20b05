// SPDX-License-Identifier: MIT
// The combining under the download: whole runs in this process on the wide
// dataset (two download requests), whose second request is held until the
// combining has written every pair that the first answer completes, compared
// byte for byte (files, console, status, failure message) with the same run
// downloading first. Also an answer that brings an alignment another request
// asked for (the combining is given up and done again), retried and failed
// requests, a pair that fails while the download goes on, and a warm store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "combine.h"
#include "driver.h"
#include "fault_fixtures.h"
#include "no_requests.h"
#include "run_record_reader.h"
#include "scripted_transport.h"
#include "service.h"
#include "test_util.h"
#include "transport.h"

using namespace torve_test;

namespace {

std::atomic<int64_t> pairs_written{0};
void note_written(int64_t written) { pairs_written.store(written); }

/// Pairs of the wide dataset's templates that the first request completes:
/// every pair before (136, 141), the first whose domains the second request
/// carries.
constexpr int64_t PairsOfTheFirstRequest = 10000;

/// What the script does with the n-th attempt of the download (from 0), given
/// the stand-in's answer in `body`: changes it, or fails it (returns false).
using AlignmentStep = std::function<bool(int attempt, std::string& body, std::string& why)>;

struct Script {
  AlignmentStep step;
  bool hold_second = false;  ///< the second request waits for the first one's pairs
};

/// One whole run on the wide dataset, overlapped or downloading first.
struct Outcome {
  RunOutcome run;
  bool held = false;            ///< the second request waited until the pairs were written
  int64_t written_at_hold = 0;  ///< pairs written when it went on
  int alignment_attempts = 0;
  bool combined_under_download = false;  ///< pairs were written under the download
  /// Why the run record's size and checksum of an output are not the file's; empty when they are.
  std::string record_problem;
};

Outcome wide_run(const WideDataset& wide, const std::string& url, const Script& script,
                 bool overlap, const std::string& store = "") {
  TempDir out;
  Outcome o;
  ScopedVariable overlap_variable(torve::OverlapVariable, overlap ? "1" : "0");
  ScopedVariable store_variable("TORVE_ZIRK_CACHE", store);
  FastRetries fast;
  const torve::Transport inner = torve::curl_transport();
  int attempts = 0;
  int requests_answered = 0;
  fast.link.transport = [&](const torve::AttemptRequest& request,
                            const torve::HttpSettings& settings, torve::AnswerBody& answer,
                            std::string& why) {
    if (ScriptedTransport::endpoint_of(request.url) != "alignments") {
      return inner(request, settings, answer, why);
    }
    const int attempt = attempts++;
    if (script.hold_second && requests_answered == 1 && overlap && !o.held) {
      o.held = wait_until([] { return pairs_written.load() >= PairsOfTheFirstRequest; }, 60);
      o.written_at_hold = pairs_written.load();
    }
    std::string body;
    torve::AnswerBody whole(body, settings.max_answer_bytes, nullptr);
    if (!inner(request, settings, whole, why)) return false;
    if (script.step && !script.step(attempt, body, why)) return false;
    ++requests_answered;
    return answer.add(body);
  };
  pairs_written.store(0);
  torve::overlap_pair_written_probe = note_written;
  o.run = run_in_process(wide.scenario(), url, out.path, fast.link);
  torve::overlap_pair_written_probe = nullptr;
  o.run.out = replace_all(o.run.out, out.path, "DIR");
  o.run.err = replace_all(o.run.err, out.path, "DIR");
  if (!store.empty()) o.run.err = replace_all(o.run.err, store, "STORE");
  if (o.run.status == 0) {
    // The listing's checksum is taken while it is written, and goes back with
    // the file when the combining under the download is given up: the
    // record's must be the file's all the same.
    try {
      const torve::RecordedRun record =
          torve::read_run_record(out.file("hat3.run.json"), torve::system_env());
      torve::check_recorded_file(out.file("zirk_alignments"), record.alignments, record, "written",
                                 torve::system_env());
      torve::check_recorded_file(out.file("hat3"), record.hat3, record, "written",
                                 torve::system_env());
      torve::check_recorded_file(out.file("zirk_sequences.fa"), record.sequences, record, "written",
                                 torve::system_env());
    } catch (const torve::FatalError& e) {
      o.record_problem = e.message;
    }
  }
  o.combined_under_download = pairs_written.load() > 0;
  o.alignment_attempts = attempts;
  return o;
}

void expect_same_run(const Outcome& first, const Outcome& overlapped) {
  EXPECT_EQ(overlapped.run.status, first.run.status);
  EXPECT_EQ(overlapped.run.message, first.run.message);
  EXPECT_EQ(overlapped.run.out, first.run.out);
  EXPECT_EQ(overlapped.run.err, first.run.err);
  EXPECT_TRUE(overlapped.run.hat3 == first.run.hat3) << "restraint file differs";
  EXPECT_TRUE(overlapped.run.listing == first.run.listing) << "listing differs";
  EXPECT_TRUE(overlapped.run.sequences == first.run.sequences) << "sequence file differs";
  EXPECT_EQ(overlapped.alignment_attempts, first.alignment_attempts);
  EXPECT_EQ(first.record_problem, "");
  EXPECT_EQ(overlapped.record_problem, "");
}

/// The alignment of w000D and w001D in `body`, its equivalences replaced.
bool change_first_alignment(std::string& body, const std::string& equivalence) {
  const std::string from = R"("EQUIVALENCE":"99999999")";
  const size_t at = body.find(from);
  if (at == std::string::npos || body.find("w000D") > at) return false;
  body.replace(at, from.size(), R"("EQUIVALENCE":")" + equivalence + "\"");
  return true;
}

}  // namespace

TEST(Overlap, RunsAreThoseThatDownloadFirst) {
  WideDataset wide;
  Standin standin({"--data", wide.dir.path});
  // A record of the first request's pair (0, 1) again, with other values.
  const std::string stray =
      R"({"StatusCode":-1,"StatusMessage":"","SCORE":9,"ID1":"w000D","ID2":"w001D","PRIMS1":")" +
      WideDataset::sequence(0) + R"(","SECOS1":"        ","PRIMS2":")" + WideDataset::sequence(1) +
      R"(","SECOS2":"        ","EQUIVALENCE":"55555555","LOWSIMILARITY":false})"
      "\n";
  struct Case {
    const char* what;
    Script script;
    int status;
    bool holds;  ///< the first request's pairs are written before the second is answered
  };
  const std::vector<Case> cases = {
      {"answers in order", {nullptr, true}, 0, true},
      {"the second answer brings an alignment of the first request",
       {[&](int attempt, std::string& body, std::string&) {
          if (attempt == 1) body += stray;
          return true;
        },
        true},
       0,
       true},
      {"the second request is retried twice",
       {[](int attempt, std::string&, std::string& why) {
          why = "HTTP 503 Service Unavailable";
          return attempt < 1 || attempt > 2;
        },
        true},
       0,
       true},
      {"the second request fails for good",
       {[](int attempt, std::string&, std::string& why) {
          why = "HTTP 500 Internal Server Error";
          return attempt < 1;
        },
        true},
       1,
       true},
      {"a pair fails while the download goes on",
       {[](int attempt, std::string& body, std::string&) {
          if (attempt == 0) {
            EXPECT_TRUE(change_first_alignment(body, "9999x999"));
          }
          return true;
        },
        false},
       1,
       false},
      {"a pair fails, then the download fails for good",
       {[](int attempt, std::string& body, std::string& why) {
          if (attempt == 0) {
            EXPECT_TRUE(change_first_alignment(body, "9999x999"));
          }
          why = "HTTP 500 Internal Server Error";
          return attempt < 1;
        },
        false},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome first = wide_run(wide, standin.base_url, c.script, false);
    const Outcome overlapped = wide_run(wide, standin.base_url, c.script, true);
    EXPECT_EQ(first.run.status, c.status) << first.run.err;
    expect_same_run(first, overlapped);
    EXPECT_FALSE(first.combined_under_download);
    if (c.holds) {
      EXPECT_TRUE(overlapped.held);
      EXPECT_EQ(overlapped.written_at_hold, PairsOfTheFirstRequest);
    }
  }
}

TEST(Overlap, TheStrayAlignmentReplacesTheFirstAsWhenDownloadingFirst) {
  // The case above compares the two runs; this one shows the later record was used.
  WideDataset wide;
  Standin standin({"--data", wide.dir.path});
  const Outcome clean = wide_run(wide, standin.base_url, {nullptr, false}, true);
  const Outcome changed = wide_run(
      wide, standin.base_url,
      {[](int attempt, std::string& body, std::string&) {
         if (attempt == 1) {
           body += R"({"StatusCode":-1,"ID1":"w000D","ID2":"w001D","PRIMS1":")" +
                   WideDataset::sequence(0) + R"(","PRIMS2":")" + WideDataset::sequence(1) +
                   R"(","EQUIVALENCE":"00000000"})"
                   "\n";
         }
         return true;
       },
       true},
      true);
  ASSERT_EQ(changed.run.status, 0) << changed.run.err;
  EXPECT_EQ(changed.record_problem, "");
  EXPECT_TRUE(changed.held);
  EXPECT_NE(changed.run.hat3, clean.run.hat3);
}

TEST(Overlap, AWarmStoreLeavesOneRequestAndTheSameRun) {
  WideDataset wide;
  Standin standin({"--data", wide.dir.path});
  TempDir stores;
  const std::string store = stores.file("store");
  // A run that fails at the second request keeps the first one's answers.
  const Outcome failed = wide_run(wide, standin.base_url,
                                  {[](int attempt, std::string&, std::string& why) {
                                     why = "HTTP 500 Internal Server Error";
                                     return attempt < 1;
                                   },
                                   false},
                                  false, store);
  ASSERT_EQ(failed.run.status, 1);
  namespace fs = std::filesystem;
  fs::copy(store, stores.file("first"), fs::copy_options::recursive);
  fs::copy(store, stores.file("overlapped"), fs::copy_options::recursive);
  const Outcome first =
      wide_run(wide, standin.base_url, {nullptr, false}, false, stores.file("first"));
  const Outcome overlapped =
      wide_run(wide, standin.base_url, {nullptr, false}, true, stores.file("overlapped"));
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  EXPECT_EQ(first.alignment_attempts, 1);
  EXPECT_NE(first.run.err.find("10000 of them from the answer store"), std::string::npos)
      << first.run.err;
  expect_same_run(first, overlapped);
  EXPECT_TRUE(overlapped.combined_under_download);
  EXPECT_FALSE(first.combined_under_download);
}
