// SPDX-License-Identifier: MIT
// Offline replay (TORVE_ZIRK_OFFLINE=1) and the export of one run's answers
// (torve_store export): an offline run answers everything from the store and
// never connects, a missing answer ends it naming the request, and a run's
// exported answers replay it byte for byte in a fresh, read-only folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "no_requests.h"
#include "options.h"
#include "printed.h"
#include "record_store.h"
#include "store_export.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const std::vector<std::string> OutputFiles = {"hat3", "zirk_sequences.fa", "zirk_alignments"};

std::string queries() { return sample_dir() + "/queries.fa"; }

// The sample served on a port the test holds: once the stand-in is stopped,
// a connection to the port waits in the test's listening socket, where the
// test sees it.
struct WatchedService {
  HandedPort port;
  std::string url = port.base_url();
  std::unique_ptr<Standin> standin =
      std::make_unique<Standin>(std::vector<std::string>{"--data", sample_dir()}, port.listener);
  void stop() { standin.reset(); }
  // Whether anyone has connected since the stand-in stopped.
  bool contacted() const {
    pollfd p{port.listener, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

RunResult run_in(const std::string& dir, const std::string& url,
                 const std::vector<std::string>& env, const std::string& input = queries()) {
  std::filesystem::create_directories(dir);
  return run_client({"-i", input, "-url", url}, dir, env);
}

std::vector<std::string> outputs_of(const std::string& dir) {
  std::vector<std::string> files;
  for (const std::string& f : OutputFiles) {
    files.push_back(file_exists(dir + "/" + f) ? read_file(dir + "/" + f) : "<missing>");
  }
  return files;
}

// Removes the stored answer of one domain pair from the store in `dir`; returns its key.
std::string drop_one_pair(const std::string& dir) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((dir + "/" + torve::RecordStoreFileName).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT key FROM answers WHERE kind=4 AND length(body)>0 LIMIT 1", -1, &st,
                     nullptr);
  std::string key;
  if (sqlite3_step(st) == SQLITE_ROW) {
    key.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM answers WHERE kind=4 AND key=?1", -1, &del, nullptr);
  sqlite3_bind_blob(del, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(del), SQLITE_DONE);
  sqlite3_finalize(del);
  sqlite3_close(db);
  return key;
}

// Whether this process may make namespaces (root, unshare present): then a
// run can be given no network at all, and a folder a read-only mount.
bool can_unshare() { return ::geteuid() == 0 && file_exists("/usr/bin/unshare"); }

}  // namespace

TEST(Offline, RunsFromTheStoreAloneAndNeverConnect) {
  TempDir work;
  WatchedService service;
  const std::string store = work.file("store");
  const RunResult online = run_in(work.file("online"), service.url, {"TORVE_ZIRK_CACHE=" + store});
  ASSERT_EQ(online.status, 0) << online.err;
  service.stop();
  const std::vector<std::string> offline_env = {"TORVE_ZIRK_CACHE=" + store,
                                                "TORVE_ZIRK_OFFLINE=1"};

  // Every answer in the store: the same files, nothing sent.
  const RunResult offline = run_in(work.file("offline"), service.url, offline_env);
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(outputs_of(work.file("offline")), outputs_of(work.file("online")));
  EXPECT_NE(offline.err.find("torve_client: answering every request from " + store +
                             "/zirk_answers.sqlite (TORVE_ZIRK_OFFLINE=1: nothing is sent to the "
                             "service)\n"),
            std::string::npos)
      << offline.err;
  EXPECT_FALSE(service.contacted());

  // Misses: another input (its chain search), and one domain pair the store lost.
  std::string other_input = read_file(queries());
  other_input = other_input.substr(0, other_input.find('>', 1));
  write_file(work.file("one.fa"), other_input);
  const RunResult search_miss =
      run_in(work.file("miss1"), service.url, offline_env, work.file("one.fa"));
  EXPECT_EQ(search_miss.status, 1);
  EXPECT_NE(search_miss.err.find("offline run (TORVE_ZIRK_OFFLINE=1): the answer store holds no "
                                 "answer to POST \"" +
                                 service.url +
                                 "chain_search_sequence?limit=5\" with 2 lines, the first \">"),
            std::string::npos)
      << search_miss.err;
  const std::string pair = drop_one_pair(store);
  ASSERT_FALSE(pair.empty());
  // With requests allowed in flight too: nothing is sent ahead of its turn.
  std::vector<std::string> in_flight_env = offline_env;
  in_flight_env.push_back("TORVE_ZIRK_CONNECTIONS=4");
  const RunResult pair_miss = run_in(work.file("miss2"), service.url, in_flight_env);
  EXPECT_EQ(pair_miss.status, 1);
  EXPECT_NE(pair_miss.err.find("holds no answer to POST \"" + service.url +
                               "domain_alignments?format=JSON\" with 1 line, the first \"" + pair +
                               "\"; nothing was sent to the service"),
            std::string::npos)
      << pair_miss.err;
  EXPECT_EQ(outputs_of(work.file("miss2")),
            std::vector<std::string>(3, "<missing>"));  // a failed run leaves no output
  EXPECT_FALSE(service.contacted());
}

TEST(Offline, BadSettingsAreRefusedAtOnce) {
  TempDir work;
  const NoRequestPort nowhere;
  const std::string url = nowhere.base_url();
  struct Case {
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{"TORVE_ZIRK_OFFLINE=1"},
       "TORVE_ZIRK_OFFLINE=1 answers every request from the answer store, but TORVE_ZIRK_CACHE "
       "names none"},
      {{"TORVE_ZIRK_OFFLINE=1", "TORVE_ZIRK_CACHE="}, "but TORVE_ZIRK_CACHE names none"},
      {{"TORVE_ZIRK_OFFLINE=yes", "TORVE_ZIRK_CACHE=" + work.file("s")},
       "TORVE_ZIRK_OFFLINE is not a whole number from 0 to 1: \"yes\""},
      {{"TORVE_ZIRK_OFFLINE=1", "TORVE_ZIRK_CACHE=" + work.file("none")},
       "TORVE_ZIRK_OFFLINE=1: answer store " + work.file("none") +
           "/zirk_answers.sqlite: " + work.file("none") + " is not a directory"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_in(work.file("out"), url, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Refused before any request: not a single retry, and no store made.
    EXPECT_EQ(r.out.find("Retrying"), std::string::npos);
    EXPECT_FALSE(file_exists(work.file("none")));
  }
}

// The exported folder holds that run's answers alone and replays it byte for
// byte, from a read-only folder, for a run in another directory; with the
// means, in a namespace without network and with the folder a read-only mount.
TEST(Export, ReplaysTheRunInAFreshReadOnlyFolder) {
  TempDir work;
  WatchedService service;
  const std::string store = work.file("store");
  const RunResult online = run_in(work.file("online"), service.url, {"TORVE_ZIRK_CACHE=" + store});
  ASSERT_EQ(online.status, 0) << online.err;
  // The run's own record names the answers it used.
  const std::string record = work.file("online/hat3.run.json");
  ASSERT_TRUE(file_exists(record));
  // Another run's answers in the same store are not exported.
  std::string one = read_file(queries());
  write_file(work.file("one.fa"), one.substr(0, one.find('>', 1)));
  ASSERT_EQ(
      run_in(work.file("other"), service.url, {"TORVE_ZIRK_CACHE=" + store}, work.file("one.fa"))
          .status,
      0);
  service.stop();

  const std::string folder = work.file("exported");
  const RunResult exported =
      run_program(TORVE_STORE_PATH, {"export", record, folder}, "", {"TORVE_ZIRK_CACHE=" + store});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out.find("exported to " + folder + ": 1 chain search, "), 0u) << exported.out;
  {
    torve::RecordStoreSettings settings;
    settings.directory = folder;
    settings.read_only = true;
    torve::RecordStore copy = torve::open_record_store(settings, service.url, nullptr);
    ASSERT_TRUE(torve::record_store_on(copy));
    EXPECT_EQ(torve::stored_keys(copy, torve::AnswerKind::Search).size(), 1u);
  }
  ASSERT_EQ(run_program("/bin/chmod", {"-R", "a-w", folder}).status, 0);

  const std::vector<std::string> replay_env = {"TORVE_ZIRK_CACHE=" + folder,
                                               "TORVE_ZIRK_OFFLINE=1"};
  const RunResult replay = run_in(work.file("replay"), service.url, replay_env);
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(outputs_of(work.file("replay")), outputs_of(work.file("online")));
  EXPECT_FALSE(service.contacted());

  if (can_unshare()) {
    // No network interface at all, and the folder mounted read-only (read
    // without locks): the same bytes.
    const std::string dir = work.file("isolated");
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"-mn", "/bin/sh", "-c",
                                     "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", folder};
    for (const std::string& a : client_command({"-i", queries(), "-url", service.url})) {
      args.push_back(a);
    }
    const RunResult isolated = run_program("/usr/bin/unshare", args, dir, replay_env);
    ASSERT_EQ(isolated.status, 0) << isolated.err;
    EXPECT_EQ(outputs_of(dir), outputs_of(work.file("online")));
  }
  run_program("/bin/chmod", {"-R", "u+w", folder});
}

TEST(Export, RefusesWhatItCannotExportWhole) {
  TempDir work;
  WatchedService service;
  const std::string store = work.file("store");
  ASSERT_EQ(run_in(work.file("online"), service.url, {"TORVE_ZIRK_CACHE=" + store}).status, 0);
  service.stop();
  const std::string record = work.file("online/hat3.run.json");
  ASSERT_TRUE(file_exists(record));
  const std::string good = read_file(record);
  auto variant = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    const std::string path = work.file("r" + std::to_string(text.size()) + from.substr(0, 3));
    write_file(path, text);
    return path;
  };
  struct Case {
    std::string record;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {variant("\"torve-run-record\"", "\"other\""), {}, "is not a run record of torve_client"},
      {variant("\"record_version\": 1", "\"record_version\": 2"),
       {},
       "has record_version 2, newer than 1"},
      {variant("\"chains\": [", "\"chains\": [\"zz9zZ\", "),
       {},
       "lacks the domain answer of chain \"zz9zZ\" and 1 more answers that the run used"},
      {variant("\"domain_ids\"", "\"domains\""), {}, "answers.domain_ids is missing"},
      {variant("\"search_body_sha256\": \"", "\"search_body_sha256\": \"x"),
       {},
       "answers.search_body_sha256 is not a SHA-256 digest in hex"},
      {record, {"--store", work.file("nothing")}, "is not a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"export"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(c.record);
    args.push_back(work.file("out"));
    const RunResult r = run_program(TORVE_STORE_PATH, args, "", {"TORVE_ZIRK_CACHE=" + store});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(work.file("out"))) << c.message;  // nothing half made
  }
  // A digest in upper case names the same search.
  std::string upper = good;
  const size_t digest = upper.find("\"search_body_sha256\": \"") + 23;
  for (size_t i = digest; i < digest + 64; ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  write_file(work.file("upper.json"), upper);
  const RunResult upper_run =
      run_program(TORVE_STORE_PATH, {"export", work.file("upper.json"), work.file("upper")}, "",
                  {"TORVE_ZIRK_CACHE=" + store});
  EXPECT_EQ(upper_run.status, 0) << upper_run.err;
  // An existing folder that is not empty is never written into.
  std::filesystem::create_directories(work.file("full"));
  write_file(work.file("full/keep"), "x");
  const RunResult full = run_program(TORVE_STORE_PATH, {"export", record, work.file("full")}, "",
                                     {"TORVE_ZIRK_CACHE=" + store});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("exists and is not empty"), std::string::npos) << full.err;
  const RunResult version = run_program(TORVE_STORE_PATH, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, torve::shortest_decimal(torve::VersionNumber) + "\n");
}
