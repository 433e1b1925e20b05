// SPDX-License-Identifier: MIT
// Whole runs with the answer store (TORVE_ZIRK_CACHE) against the stand-in,
// checked through its request log: warm runs ask for nothing and write the same
// files, an interrupted download resumes with the missing pairs only, runs
// share one store, an unusable store is one warning, old entries are fetched
// again, two services never share answers, and several records of one pair
// replay as they arrived.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "fault_fixtures.h"
#include "record_store.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const std::string Warning = "torve_client: answer store ";

Scenario sample_scenario() { return {sample_dir(), sample_dir() + "/queries.fa", ""}; }

// Scratch directories for output files and stores, all under one TempDir.
struct Scratch {
  TempDir root;
  int made = 0;
  std::string fresh() {
    const std::string path = root.file("d" + std::to_string(made++));
    std::filesystem::create_directory(path);
    return path;
  }
};

// A stand-in on `data` with a request log, and the requests it got since the
// last call of `next`.
struct LoggedStandin {
  TempDir log_dir;
  std::string log = log_dir.file("requests.log");
  Standin standin;
  size_t seen = 0;
  explicit LoggedStandin(const std::string& data, std::vector<std::string> extra = {})
      : standin([&] {
          std::vector<std::string> args = {"--data", data, "--log", log};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {}
  const std::string& url() const { return standin.base_url; }
  std::vector<LoggedRequest> next() {
    std::vector<LoggedRequest> all = read_request_log(log);
    std::vector<LoggedRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
};

// Requests in a comparable form: method, target and body.
std::vector<std::string> described(const std::vector<LoggedRequest>& requests) {
  std::vector<std::string> out;
  for (const LoggedRequest& q : requests) out.push_back(q.method + " " + q.target + "\n" + q.body);
  return out;
}
std::set<std::string> distinct(const std::vector<LoggedRequest>& requests) {
  std::vector<std::string> d = described(requests);
  return {d.begin(), d.end()};
}

std::vector<std::string> store_env(const std::string& store, const std::string& days = "") {
  std::vector<std::string> env = {"TORVE_ZIRK_CACHE=" + store};
  if (!days.empty()) env.push_back("TORVE_ZIRK_CACHE_DAYS=" + days);
  return env;
}

RunOutcome run_built(const Scenario& scenario, const std::string& url, const std::string& out_dir,
                     const std::vector<std::string>& env = {}) {
  RunResult r = run_client(scenario.args(url, out_dir), out_dir, env, 300);
  return RunOutcome::of(r, out_dir);
}

void expect_same_files(const RunOutcome& want, const RunOutcome& got) {
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.hat3 == want.hat3) << "restraint file differs";
  EXPECT_TRUE(got.sequences == want.sequences) << "sequence file differs";
  EXPECT_TRUE(got.listing == want.listing) << "listing differs";
}

// The run's closing lines: the summary, which every successful run prints,
// and what the run left out.
bool is_summary(std::string_view line) {
  return line.find(" templates found, ") != std::string_view::npos ||
         line.find(" dropped by the filter: ") != std::string_view::npos ||
         line.substr(0, 36) == "torve_client: no restraint line was " ||
         line.substr(0, 47) == "torve_client: the search found no template for ";
}

// The lines of standard error that begin with `prefix`, the summary left out.
std::vector<std::string> lines_with(const std::string& err, const std::string& prefix) {
  std::vector<std::string> found;
  torve::for_each_line(err, [&](std::string_view line) {
    if (line.substr(0, prefix.size()) == prefix && !is_summary(line)) found.emplace_back(line);
  });
  return found;
}

std::string download_line(int64_t from_store, int64_t downloaded) {
  return "torve_client: " + torve::record_store_download_message(from_store, downloaded);
}

// Runs one SQL statement on a store file; the first column of the first row.
std::string store_sql(const std::string& store_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  const std::string file = store_dir + "/" + torve::RecordStoreFileName;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string value;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  const int rc = sqlite3_step(statement);
  EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sqlite3_errmsg(db);
  if (rc == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
    value.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// The sample through the chain search: the cold run with the store prints and
// writes what a run without it does; the warm run sends nothing, writes the same
// files, and prints the same console but for the download progress line. An
// empty variable is no store at all: the same requests and no line of its own.
TEST(StoreRuns, WarmRunSendsNoRequestAndWritesTheSameFiles) {
  LoggedStandin service(sample_dir());
  Scratch scratch;
  const std::string store = scratch.fresh() + "/store";

  const std::string plain_dir = scratch.fresh();
  const RunOutcome plain = run_built(sample_scenario(), service.url(), plain_dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<LoggedRequest> plain_requests = service.next();
  const std::string empty_dir = scratch.fresh();
  const RunOutcome empty =
      run_built(sample_scenario(), service.url(), empty_dir, {"TORVE_ZIRK_CACHE="});
  expect_same_output(plain, empty, plain_dir, empty_dir);
  EXPECT_EQ(empty.err, plain.err);
  EXPECT_EQ(described(service.next()), described(plain_requests));
  EXPECT_FALSE(std::filesystem::exists(store));

  const std::string cold_dir = scratch.fresh();
  const RunOutcome cold = run_built(sample_scenario(), service.url(), cold_dir, store_env(store));
  expect_same_output(plain, cold, plain_dir, cold_dir);
  // Within the run each chain is asked for once; nothing new is asked.
  const std::vector<LoggedRequest> cold_requests = service.next();
  EXPECT_EQ(distinct(cold_requests), distinct(plain_requests));
  const std::string reusing = "torve_client: reusing service answers from " + store +
                              "/zirk_answers.sqlite (entries up to 30 days old)";
  const std::string times =
      "torve_client: time per phase: template search # s, domains # s, sequences # s, download # "
      "s, combining # s";
  EXPECT_EQ(lines_with(cold.err, "torve_client: "),
            (std::vector<std::string>{
                reusing,
                "torve_client: this run has 38 templates, 32 domains, 496 "
                "domain pairs (1 download request) and 703 template pairs; its output files will "
                "take 786.8 kB to 4.4 MB",
                download_line(0, 496), times}));

  const std::string warm_dir = scratch.fresh();
  const RunOutcome warm = run_built(sample_scenario(), service.url(), warm_dir, store_env(store));
  expect_same_files(plain, warm);
  EXPECT_TRUE(service.next().empty());
  EXPECT_EQ(
      comparable_console(warm.out, warm_dir),
      replace_all(comparable_console(plain.out, plain_dir), "Downloading alignments - [0%]\n", ""));
  EXPECT_EQ(lines_with(warm.err, "torve_client: "),
            (std::vector<std::string>{
                reusing,
                "torve_client: this run has 38 templates, 32 domains, 496 domain pairs (all of "
                "them from the answer store, no download request) and 703 template pairs; its "
                "output files will take 786.8 kB to 4.4 MB",
                download_line(496, 0), times}));
}

// The service fails for good during the second alignment request (in this
// process, short retry pause); once it is back, a run requests only the pairs
// of that request and writes what an uninterrupted run writes.
TEST(StoreRuns, InterruptedDownloadResumesWithTheMissingPairs) {
  WideDataset wide;
  Scratch scratch;
  const std::string store = scratch.fresh() + "/store";
  // Answers are kept per base URL: one service, healthy once its faults are used up.
  LoggedStandin service(wide.dir.path, {"--fault", "alignments: ok 500*12"});
  {
    FastRetries fast;
    ScopedVariable variable("TORVE_ZIRK_CACHE", store);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string message = "<no failure>";
    try {
      torve::run(wide.scenario().args(service.url(), scratch.fresh()), fast.link);
    } catch (const torve::FatalError& e) {
      message = e.message;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(message, torve::connection_failure_message()) << out;
    ASSERT_NE(out.find("Downloading alignments - [99%]"), std::string::npos) << out;
  }
  service.next();

  const std::string plain_dir = scratch.fresh();
  const RunOutcome plain = run_built(wide.scenario(), service.url(), plain_dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string second_request;
  for (const LoggedRequest& q : service.next()) {
    if (q.target.find("domain_alignments") != std::string::npos) second_request = q.body;
  }
  ASSERT_EQ(std::count(second_request.begin(), second_request.end(), '\n'), 11);

  const std::string resumed_dir = scratch.fresh();
  const RunOutcome resumed =
      run_built(wide.scenario(), service.url(), resumed_dir, store_env(store));
  expect_same_files(plain, resumed);
  const std::vector<LoggedRequest> requests = service.next();
  ASSERT_EQ(requests.size(), 1u) << "chains and domains were kept before the failure";
  EXPECT_EQ(requests[0].body, second_request);
  EXPECT_NE(resumed.out.find("Downloading alignments - [0%]\nDownloading alignments - [100%]\n"),
            std::string::npos)
      << resumed.out;
  EXPECT_EQ(lines_with(resumed.err, "torve_client: this run has"),
            std::vector<std::string>{
                "torve_client: this run has 142 templates, 142 domains, 10011 domain pairs (10000 "
                "of them from the answer store, the other 11 in 1 download request) and 10011 "
                "template pairs; its output files will take 1.7 MB to 4.4 MB"});
  EXPECT_EQ(lines_with(resumed.err, "torve_client: alignments of"),
            std::vector<std::string>{download_line(10000, 11)});
}

// Two cold runs at the same time on one store: both wait for each other's
// writes instead of failing, and a run after them asks for nothing.
TEST(StoreRuns, TwoRunsAtOnceShareOneStore) {
  LoggedStandin service(sample_dir(), {"--latency", "5"});
  Scratch scratch;
  const std::string store = scratch.fresh() + "/store";
  const std::string plain_dir = scratch.fresh();
  const RunOutcome plain = run_built(sample_scenario(), service.url(), plain_dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  service.next();

  const std::string dirs[2] = {scratch.fresh(), scratch.fresh()};
  RunOutcome outcomes[2];
  std::thread other([&] {
    outcomes[1] = run_built(sample_scenario(), service.url(), dirs[1], store_env(store));
  });
  outcomes[0] = run_built(sample_scenario(), service.url(), dirs[0], store_env(store));
  other.join();
  for (const RunOutcome& o : outcomes) {
    expect_same_files(plain, o);
    EXPECT_TRUE(lines_with(o.err, Warning).empty()) << o.err;
  }
  service.next();
  const RunOutcome warm =
      run_built(sample_scenario(), service.url(), scratch.fresh(), store_env(store));
  expect_same_files(plain, warm);
  EXPECT_TRUE(service.next().empty());
}

// A store that cannot be used gives one warning naming the file and the reason;
// the run goes on and writes what a run without the store writes.
TEST(StoreRuns, UnusableStoreWarnsOnceAndTheRunGoesOn) {
  LoggedStandin service(sample_dir());
  Scratch scratch;
  const std::string plain_dir = scratch.fresh();
  const RunOutcome plain = run_built(sample_scenario(), service.url(), plain_dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::set<std::string> plain_requests = distinct(service.next());

  struct Case {
    std::string name;
    std::function<void(const std::string& store)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const std::string& store) {
         std::filesystem::create_directories(store);
         write_file(store + "/zirk_answers.sqlite", std::string(4096, 'x'));
       },
       "file is not a database"},
      {"directory under a regular file",
       [](const std::string& store) { write_file(store, "a regular file"); },
       "cannot create the directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = scratch.fresh() + "/store";
    c.spoil(store);
    service.next();
    const RunOutcome got =
        run_built(sample_scenario(), service.url(), scratch.fresh(), store_env(store));
    expect_same_files(plain, got);
    const std::vector<std::string> warnings = lines_with(got.err, Warning);
    ASSERT_EQ(warnings.size(), 1u) << got.err;
    EXPECT_NE(warnings[0].find(store + "/zirk_answers.sqlite: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    EXPECT_EQ(distinct(service.next()), plain_requests);
  }
}

// TORVE_ZIRK_CACHE_DAYS=0: every entry kept before the run is too old, so the
// run asks for everything again and keeps the new answers.
TEST(StoreRuns, ExpiredEntriesAreFetchedAgainAndRenewed) {
  LoggedStandin service(sample_dir());
  Scratch scratch;
  const std::string store = scratch.fresh() + "/store";
  const RunOutcome cold =
      run_built(sample_scenario(), service.url(), scratch.fresh(), store_env(store));
  ASSERT_EQ(cold.status, 0) << cold.err;
  const std::set<std::string> cold_requests = distinct(service.next());

  // Ages are whole seconds, and an entry of the current second counts as
  // 0 days old: the entries are made a second older than they are, so that
  // none of them is of the refreshing run's second.
  store_sql(store, "UPDATE answers SET stored = stored - 1");
  const int64_t last_kept =
      std::stoll(store_sql(store, "SELECT CAST(max(stored) AS TEXT) FROM answers"));
  const RunOutcome refresh =
      run_built(sample_scenario(), service.url(), scratch.fresh(), store_env(store, "0"));
  expect_same_files(cold, refresh);
  EXPECT_EQ(distinct(service.next()), cold_requests);
  EXPECT_NE(refresh.err.find("(entries up to 0 days old)"), std::string::npos) << refresh.err;
  EXPECT_GT(std::stoll(store_sql(store, "SELECT CAST(min(stored) AS TEXT) FROM answers")),
            last_kept);

  const RunOutcome warm =
      run_built(sample_scenario(), service.url(), scratch.fresh(), store_env(store));
  expect_same_files(cold, warm);
  EXPECT_TRUE(service.next().empty());
}

// Two services with different alignments share one store directory: each run
// gets the answers of its own service, asked for in full the first time.
TEST(StoreRuns, AnswersOfTwoServicesNeverMix) {
  TempDir other_data;
  for (const char* file : {"chains.jsonl", "domains.jsonl"}) {
    write_file(other_data.file(file), read_file(sample_dir() + "/" + file));
  }
  write_file(other_data.file("alignments.jsonl"), "");
  LoggedStandin a(sample_dir());
  LoggedStandin b(other_data.path);
  Scratch scratch;
  const std::string store = scratch.fresh() + "/store";
  const RunOutcome plain_a = run_built(sample_scenario(), a.url(), scratch.fresh());
  const RunOutcome plain_b = run_built(sample_scenario(), b.url(), scratch.fresh());
  ASSERT_EQ(plain_b.status, 0) << plain_b.err;
  ASSERT_NE(plain_a.hat3, plain_b.hat3);
  const std::set<std::string> requests_b = distinct(b.next());
  a.next();

  expect_same_files(plain_a,
                    run_built(sample_scenario(), a.url(), scratch.fresh(), store_env(store)));
  expect_same_files(plain_b,
                    run_built(sample_scenario(), b.url(), scratch.fresh(), store_env(store)));
  EXPECT_EQ(distinct(b.next()), requests_b);
  a.next();
  for (LoggedStandin* service : {&a, &b}) {
    const RunOutcome warm =
        run_built(sample_scenario(), service->url(), scratch.fresh(), store_env(store));
    expect_same_files(service == &a ? plain_a : plain_b, warm);
  }
  EXPECT_EQ(a.next().size(), 0u);
  EXPECT_EQ(b.next().size(), 0u);
}

// The tiny dataset with several records per pair: {d1a, d2a} only under the
// swapped key; for {d1a, d2b} a low-similarity record, two differing records
// (the later one counts) and one in the other order; an error record for
// {d2a, d2b}. Runs with the store write what a run without it writes; the
// error pair alone is asked for again, and its warning printed again.
TEST(StoreRuns, SeveralRecordsOfOnePairReplayAsReceived) {
  const std::string original = read_file(tiny_dir() + "/alignments.jsonl");
  auto line_of = [&](const std::string& needle) {
    std::string found;
    torve::for_each_line(original, [&](std::string_view line) {
      if (line.find(needle) != std::string_view::npos) found = line;
    });
    return found + "\n";
  };
  const std::string swapped = line_of(R"("ID1":"d2a","ID2":"d1a")");
  const std::string low = line_of(R"("ID1":"d1a","ID2":"d2b")");
  const std::string error = line_of(R"("ID1":"d2a","ID2":"d2b")");
  auto record = [](const std::string& id1, const std::string& id2, const std::string& digits) {
    const bool forward = id1 == "d1a";
    const std::string d1a = R"("MKVLATWCHWGKPEDRNQYF","SECOS@":"CCCCCCCCCCCCCCCCCCCC")";
    const std::string d2b = R"("------CHWGSTRE------","SECOS@":"------EEEEEEEE------")";
    return R"({"StatusCode":-1,"StatusMessage":"","SCORE":30,"ID1":")" + id1 + R"(","ID2":")" +
           id2 + R"(","PRIMS1":)" + replace_all(forward ? d1a : d2b, "@", "1") + R"(,"PRIMS2":)" +
           replace_all(forward ? d2b : d1a, "@", "2") + R"(,"EQUIVALENCE":"000000)" + digits +
           R"(000000","LOWSIMILARITY":false})" + "\n";
  };
  const std::string earlier = record("d1a", "d2b", "99999999");
  const std::string later = record("d1a", "d2b", "66666666");
  const std::string other_order = record("d2b", "d1a", "88888888");
  ASSERT_NE(swapped, "\n");

  Scratch scratch;
  auto dataset = [&](const std::string& alignments) {
    const std::string dir = scratch.fresh();
    for (const char* file : {"chains.jsonl", "domains.jsonl", "templates.txt"}) {
      write_file(dir + "/" + file, read_file(tiny_dir() + "/" + file));
    }
    write_file(dir + "/alignments.jsonl", alignments);
    return Scenario{dir, "", dir + "/templates.txt"};
  };
  const Scenario several = dataset(swapped + low + earlier + later + other_order + error);
  const Scenario first_only = dataset(swapped + low + earlier + other_order + error);

  LoggedStandin service(several.data_dir);
  const RunOutcome plain = run_built(several, service.url(), scratch.fresh());
  ASSERT_EQ(plain.status, 0) << plain.err;
  {
    // The later record of {d1a, d2b} shows in the files.
    Standin other({"--data", first_only.data_dir});
    const RunOutcome first_wins = run_built(first_only, other.base_url, scratch.fresh());
    ASSERT_EQ(first_wins.status, 0) << first_wins.err;
    ASSERT_NE(first_wins.hat3, plain.hat3);
  }
  service.next();

  const std::string store = scratch.fresh() + "/store";
  std::vector<LoggedRequest> warm_requests;
  for (const char* run : {"cold", "warm"}) {
    SCOPED_TRACE(run);
    const RunOutcome got = run_built(several, service.url(), scratch.fresh(), store_env(store));
    warm_requests = service.next();
    expect_same_files(plain, got);
    std::string warnings, plain_warnings;
    torve::for_each_line(got.err, [&](std::string_view line) {
      if (line.substr(0, 14) != "torve_client: ") (warnings += line) += "\n";
    });
    torve::for_each_line(plain.err, [&](std::string_view line) {
      if (line.substr(0, 14) != "torve_client: ") (plain_warnings += line) += "\n";
    });
    EXPECT_EQ(warnings, plain_warnings);
  }
  ASSERT_EQ(warm_requests.size(), 1u);
  EXPECT_EQ(warm_requests[0].body, "d2a_d2b\n");
}

// ---------------------------------------------------------------------------
// A store that keeps no secret, trusts no stranger and survives damage.

// The tiny dataset through the chain search: every kind of entry, in a few runs.
Scenario tiny_scenario() { return tiny_search_scenario(); }

// The bytes of every file in `dir`, one after the other.
std::string all_bytes(const std::string& dir) {
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += read_file(entry.path().string());
  }
  return bytes;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The client under a permissive umask, through the shell.
RunOutcome run_with_umask_000(const Scenario& scenario, const std::string& url,
                              const std::string& out_dir, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"-c", "umask 000 && exec \"$0\" \"$@\"", TORVE_CLIENT_PATH};
  for (const std::string& a : scenario.args(url, out_dir)) args.push_back(a);
  RunResult r = run_program("/bin/sh", args, out_dir, env, 300);
  return RunOutcome::of(r, out_dir);
}

// A run with credentials in -url keeps neither the user name nor the password,
// in a directory and file private to the user under umask 000; a run without
// credentials shares its answers. A store of an earlier version that kept a
// password in a service's URL loses that service on the next run.
TEST(StoreRuns, NoSecretIsKeptAndTheStoreIsPrivate) {
  LoggedStandin service(tiny_dir());
  Scratch scratch;
  const std::string parent = scratch.fresh() + "/cache";
  const std::string store = parent + "/store";
  const std::string with_credentials =
      replace_all(service.url(), "http://", "http://alice:S3cretPw@");
  const RunOutcome plain = run_built(tiny_scenario(), service.url(), scratch.fresh());
  ASSERT_EQ(plain.status, 0) << plain.err;
  service.next();

  const RunOutcome cold =
      run_with_umask_000(tiny_scenario(), with_credentials, scratch.fresh(), store_env(store));
  expect_same_files(plain, cold);
  const std::string bytes = all_bytes(store);
  EXPECT_EQ(bytes.find("S3cretPw"), std::string::npos);
  EXPECT_EQ(bytes.find("alice"), std::string::npos);
  EXPECT_EQ(mode_of(parent), 0700u);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store + "/" + torve::RecordStoreFileName), 0600u);

  // Rows kept by earlier versions, also under the spellings their clean-up
  // missed: a '#' or '?' in the password, a user name alone.
  const std::string secrets[] = {"Hunter2", "Hun#ter3", "Hun?ter4", "tok3nSECRET"};
  for (const char* url : {"http://bob:Hunter2@h/", "http://bob:Hun#ter3@h/zirk/",
                          "http://bob:Hun?ter4@h/zirk/", "http://tok3nSECRET@h/zirk/"}) {
    store_sql(store, "INSERT INTO services(url) VALUES(CAST('" + std::string(url) + "' AS BLOB))");
    store_sql(store,
              "INSERT INTO answers SELECT id, 3, CAST('c9' AS BLOB), 0, 0, CAST('Hunter2' AS "
              "BLOB) FROM services WHERE url=CAST('" +
                  std::string(url) + "' AS BLOB)");
  }
  for (const std::string& secret : secrets) {
    ASSERT_NE(all_bytes(store).find(secret), std::string::npos) << secret;
  }
  service.next();
  const RunOutcome warm =
      run_built(tiny_scenario(), service.url(), scratch.fresh(), store_env(store));
  expect_same_files(plain, warm);
  // Only the pair that the service answers with an error is asked for again.
  const std::vector<LoggedRequest> requests = service.next();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "d2a_d2b\n");
  for (const std::string& secret : secrets) {
    EXPECT_EQ(all_bytes(store).find(secret), std::string::npos) << secret;
  }

  // A URL whose password cannot be told apart from its host keys nothing: the
  // store is off for the run, and the secret shows nowhere.
  const RunOutcome unkeyable =
      run_built(tiny_scenario(), replace_all(service.url(), "http://", "http://alice:S3cr/etPw@"),
                scratch.fresh(), store_env(store));
  EXPECT_EQ(unkeyable.status, 1);
  EXPECT_NE(unkeyable.err.find("its answers are not kept"), std::string::npos) << unkeyable.err;
  for (const std::string& text : {unkeyable.out, unkeyable.err, all_bytes(store)}) {
    EXPECT_EQ(text.find("etPw"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
}

// A store that someone outside the user and the user's groups could have
// written is not used: one warning saying why and how to fix it, and the run
// asks for everything. A store shared through one of the user's groups is used.
// Stores of another user need root to be made; those cases are skipped otherwise.
TEST(StoreRuns, StoresThatStrangersCouldWriteAreNotUsed) {
  LoggedStandin service(tiny_dir());
  Scratch scratch;
  const RunOutcome plain = run_built(tiny_scenario(), service.url(), scratch.fresh());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::set<std::string> plain_requests = distinct(service.next());
  const std::string master = scratch.fresh() + "/store";
  ASSERT_EQ(run_built(tiny_scenario(), service.url(), scratch.fresh(), store_env(master)).status,
            0);
  service.next();

  const bool root = geteuid() == 0;
  const uid_t stranger = 65534;
  gid_t foreign_group = 65534;
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  const bool foreign_ok = getegid() != foreign_group &&
                          std::find(groups.begin(), groups.end(), foreign_group) == groups.end();
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void(const std::string& dir, const std::string& file)> change;
    std::string reason;  // empty: the store is used
  };
  const std::vector<Case> cases = {
      {"world-writable directory", false,
       [](const std::string& d, const std::string&) { chmod(d.c_str(), 0777); },
       "the directory DIR is writable by every user, so others could change the stored answers "
       "(fix: set TORVE_ZIRK_CACHE to a directory of your own, or chmod o-w DIR)"},
      {"sticky world-writable directory like /tmp", false,
       [](const std::string& d, const std::string&) { chmod(d.c_str(), 01777); },
       "the directory DIR is writable by every user"},
      {"world-writable file", false,
       [](const std::string&, const std::string& f) { chmod(f.c_str(), 0666); },
       "the file is writable by every user"},
      {"file of another user", true,
       [&](const std::string&, const std::string& f) {
         (void)!chown(f.c_str(), stranger, foreign_group);
       },
       "the file belongs to user "},
      {"directory of another user", true,
       [&](const std::string& d, const std::string&) {
         (void)!chown(d.c_str(), stranger, foreign_group);
       },
       "the directory DIR belongs to user "},
      {"file writable by a group the user is not in", true,
       [&](const std::string&, const std::string& f) {
         (void)!chown(f.c_str(), geteuid(), foreign_group);
         chmod(f.c_str(), 0660);
       },
       "the file is writable by group "},
      {"store shared through the user's group", false,
       [&](const std::string& d, const std::string& f) {
         for (const std::string& p : {d, f})
           (void)!chown(p.c_str(), root ? stranger : geteuid(), getegid());
         chmod(d.c_str(), 02770);
         chmod(f.c_str(), 0660);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !(root && foreign_ok)) continue;
    const std::string store = scratch.fresh() + "/store";
    std::filesystem::copy(master, store);
    const std::string file = store + "/" + torve::RecordStoreFileName;
    c.change(store, file);
    const RunOutcome got =
        run_built(tiny_scenario(), service.url(), scratch.fresh(), store_env(store));
    expect_same_files(plain, got);
    const std::vector<std::string> warnings = lines_with(got.err, Warning);
    const std::vector<LoggedRequest> requests = service.next();
    if (c.reason.empty()) {
      EXPECT_TRUE(warnings.empty()) << got.err;
      EXPECT_EQ(requests.size(), 1u) << "only the error pair is asked for again";
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << got.err;
    EXPECT_EQ(warnings[0].rfind(Warning + file + ": " + replace_all(c.reason, "DIR", store), 0), 0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find("; going on without it"), std::string::npos) << warnings[0];
    EXPECT_EQ(distinct(requests), plain_requests);
  }
}

// Overwrites the stored form and body of one entry of `kind` (for pairs, one
// that holds records); returns its key.
std::string spoil_entry(const std::string& store_dir, int kind,
                        const std::function<void(int& form, std::string& body)>& spoil) {
  sqlite3* db = nullptr;
  const std::string file = store_dir + "/" + torve::RecordStoreFileName;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT rowid, key, form, body FROM answers WHERE kind=?1 AND length(body)>0 "
                     "ORDER BY key LIMIT 1",
                     -1, &select, nullptr);
  sqlite3_bind_int(select, 1, kind);
  EXPECT_EQ(sqlite3_step(select), SQLITE_ROW) << "no entry of kind " << kind;
  const int64_t row = sqlite3_column_int64(select, 0);
  const std::string key(static_cast<const char*>(sqlite3_column_blob(select, 1)),
                        static_cast<size_t>(sqlite3_column_bytes(select, 1)));
  int form = sqlite3_column_int(select, 2);
  std::string body(static_cast<const char*>(sqlite3_column_blob(select, 3)),
                   static_cast<size_t>(sqlite3_column_bytes(select, 3)));
  sqlite3_finalize(select);
  spoil(form, body);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE answers SET form=?1, body=?2 WHERE rowid=?3", -1, &update,
                     nullptr);
  sqlite3_bind_int(update, 1, form);
  sqlite3_bind_blob(update, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(update, 3, row);
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
  sqlite3_close(db);
  return key;
}

// A damaged entry of any kind is a miss: the run writes the files of a run
// without the store, warns once, asks for that answer again, and replaces the
// entry, so the next run asks for nothing more than a warm run does.
TEST(StoreRuns, DamagedEntriesOfEveryKindAreAskedForAgainAndReplaced) {
  LoggedStandin service(tiny_dir());
  Scratch scratch;
  const RunOutcome plain = run_built(tiny_scenario(), service.url(), scratch.fresh());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string master = scratch.fresh() + "/store";
  ASSERT_EQ(run_built(tiny_scenario(), service.url(), scratch.fresh(), store_env(master)).status,
            0);
  service.next();
  // Warnings of the service's own records, which every run prints.
  auto record_warnings = [](const std::string& err) {
    std::string kept;
    torve::for_each_line(err, [&](std::string_view line) {
      if (line.substr(0, 14) != "torve_client: ") (kept += line) += "\n";
    });
    return kept;
  };

  struct Kind {
    int kind;
    const char* words;
    const char* endpoint;
  };
  const Kind kinds[] = {{1, "chain search answer", "chain_search_sequence"},
                        {2, "domain answer", "/domains?"},
                        {3, "chain answer", "/chains?"},
                        {4, "domain pair answer", "domain_alignments"}};
  struct Damage {
    const char* name;
    std::function<void(int& form, std::string& body)> spoil;
  };
  const Damage damages[] = {
      {"plain garbage",
       [](int& form, std::string& body) {
         form = 0;
         body = std::string("\x00\x01\xfe{\"StatusCode\":", 16);
       }},
      {"packed garbage",
       [](int& form, std::string& body) {
         form = 1;
         body = std::string("\x20\x00\x00\x00garbage-garbage", 19);
       }},
      {"declared size of 4 GiB in 11 bytes",
       [](int& form, std::string& body) {
         form = 1;
         body =
             "\xff\xff\xff\xff"
             "1234567";
       }},
      {"declared size one more than stored",
       [](int& form, std::string& body) {
         ASSERT_EQ(form, 1);
         body[0] = static_cast<char>(body[0] + 1);
       }},
      {"flipped form flag", [](int& form, std::string&) { form = 1 - form; }},
      {"record with an error status",
       [](int& form, std::string& body) {
         form = 0;
         body = "{\"StatusCode\":2,\"StatusMessage\":\"stored error\"}\n";
       }},
  };
  // Answers that decode but fail the checks of a downloaded answer: text that
  // would break the framing of the output files, residue numbers beyond any chain.
  auto stored_as = [](const std::string& text) {
    return [text](int& form, std::string& body) {
      form = 0;
      body = text;
    };
  };
  const std::pair<int, Damage> failing_checks[] = {
      {1,
       {"chain identifier with ||", stored_as(R"({"StatusCode":-1,"ID":"c1||x","Start":1,"End":20})"
                                              "\n")}},
      {2,
       {"domain identifier with a line break",
        stored_as(R"({"StatusCode":-1,"DomainID":"d1a\nx","PDBID":"c1","ResidueNumbers":"1-20"})"
                  "\n")}},
      {2,
       {"residue numbers beyond any chain",
        stored_as(
            R"({"StatusCode":-1,"DomainID":"d1a","PDBID":"c1","ResidueNumbers":"1-900000000"})"
            "\n")}},
      {3,
       {"sequence with a line break",
        stored_as(R"({"StatusCode":-1,"PDBID":"c1","Sequence":"MKV\nLAT","Length":7})")}},
  };
  std::vector<std::pair<Kind, const Damage*>> cases;
  for (const Kind& k : kinds) {
    for (const Damage& d : damages) cases.emplace_back(k, &d);
  }
  for (const auto& [kind, d] : failing_checks) cases.emplace_back(kinds[kind - 1], &d);
  for (const auto& [k, damage] : cases) {
    const Damage& d = *damage;
    SCOPED_TRACE(std::string(k.words) + ", " + d.name);
    const std::string store = scratch.fresh() + "/store";
    std::filesystem::copy(master, store);
    const std::string key = spoil_entry(store, k.kind, d.spoil);
    const RunOutcome got =
        run_built(tiny_scenario(), service.url(), scratch.fresh(), store_env(store));
    expect_same_files(plain, got);
    EXPECT_EQ(record_warnings(got.err), record_warnings(plain.err));
    EXPECT_EQ(got.out.find("Query:"), std::string::npos) << got.out;
    EXPECT_EQ(
        lines_with(got.err, Warning),
        std::vector<std::string>{Warning + store + "/zirk_answers.sqlite: a stored " + k.words +
                                 " is damaged; damaged entries are asked for again "
                                 "and replaced"});
    // The entry asked for again, besides the pair answered with an error.
    size_t asked = 0;
    for (const LoggedRequest& q : service.next()) {
      if (q.target.find(k.endpoint) == std::string::npos) continue;
      asked += k.kind != 4 || q.body.find(key + "\n") != std::string::npos;
    }
    EXPECT_EQ(asked, 1u);

    const RunOutcome next =
        run_built(tiny_scenario(), service.url(), scratch.fresh(), store_env(store));
    expect_same_files(plain, next);
    EXPECT_TRUE(lines_with(next.err, Warning).empty()) << next.err;
    const std::vector<LoggedRequest> requests = service.next();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "d2a_d2b\n");
  }
}

}  // namespace
