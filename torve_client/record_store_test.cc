// SPDX-License-Identifier: MIT
// The answer store on its own: round trips per service and kind, expiry,
// settings from the environment values, the one warning for every kind of
// unusable file, runs sharing one file, and a writer killed mid-transaction.
#include "record_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "fake_env.h"
#include "unit_support.h"

namespace {

using torve::AnswerKind;
using torve::PairAnswer;
using torve::RecordStore;
using torve::RecordStoreSettings;
using torve_test::TempDir;

// The fake clock's start: a fixed "now" for stamps and ages.
const int64_t T0 = std::chrono::duration_cast<std::chrono::seconds>(
                       torve_test::FakeEnv().wall_now().time_since_epoch())
                       .count();
constexpr int64_t Day = 86400;
const std::string UrlA = "http://127.0.0.1:1/zirk/REST1.0/";
const std::string UrlB = "http://127.0.0.1:2/zirk/REST1.0/";

const std::string AlignmentLine =
    R"({"StatusCode":-1,"StatusMessage":"","SCORE":223,"ID1":"d2","ID2":"d1",)"
    R"("PRIMS1":"KVYGRCELAAAMKRLG",)"
    R"("SECOS1":"CBCCHHHHHHHHHHTT","PRIMS2":"VINTFDGVADYLQTYH","SECOS2":"CCCSHHHHHHHHHHHS",)"
    R"("EQUIVALENCE":"4021465688866524","LOWSIMILARITY":false})";

// A store opened in `directory` whose warnings are collected, on a clock
// that reads `now` (seconds since the epoch, from T0 on).
struct Opened {
  torve_test::FakeEnv env;
  std::vector<std::string> warnings;
  RecordStore store;
  Opened(const std::string& directory, const std::string& url, int64_t now = T0, int64_t days = 30,
         bool compress = true, int64_t max_answer_bytes = int64_t{1} << 30) {
    env.advance(std::chrono::seconds(now - T0));
    RecordStoreSettings settings;
    settings.directory = directory;
    settings.env = &env;
    settings.max_age_days = days;
    settings.compress = compress;
    settings.max_answer_bytes = max_answer_bytes;
    store = torve::open_record_store(settings, url,
                                     [this](const std::string& m) { warnings.push_back(m); });
  }
};

std::string store_file(const std::string& directory) {
  return directory + "/" + torve::RecordStoreFileName;
}

// Keys and stored texts of the pairs found, in callback order.
std::vector<std::pair<std::string, std::string>> lookup(RecordStore& store,
                                                        const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::string>> found;
  std::vector<char> flags =
      torve::find_pair_alignments(store, keys, [&](size_t i, std::string_view records) {
        found.emplace_back(keys[i], std::string(records));
      });
  size_t marked = 0;
  for (char f : flags) marked += f;
  EXPECT_EQ(marked, found.size());
  return found;
}

// Runs `body` in a child process; its text comes back through a pipe. The
// child never returns into the test framework.
struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string text;
};
ChildResult run_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string text;
    int code = 0;
    try {
      text = body();
    } catch (...) {
      text = "exception";
      code = 3;
    }
    (void)!write(pipe_fds[1], text.data(), text.size());
    _exit(code);
  }
  close(pipe_fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string random_letters(std::mt19937& random, size_t size) {
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>('A' + random() % 26);
  return text;
}

// ---------------------------------------------------------------------------

TEST(RecordStore, AnswersComeBackPerServiceAndKindInEitherBodyForm) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "deflated" : "plain");
    TempDir dir;
    const std::string search_body = ">q1\nMKVLAAGIVG\n>q2\nMKKLLPTAAAGLLLLAAQPAMA\n";
    const std::string domains =
        R"({"StatusCode":-1,"DomainID":"1abcA01","PDBID":"1abcA","ResidueNumbers":"1-129"})"
        "\n";
    const std::string chain =
        R"({"StatusCode":-1,"PDBID":"1abcA","Sequence":"KVYGRCEL","Length":8})";
    const std::string big(1 << 20, 'H');  // a body of a megabyte
    {
      Opened a(dir.path, UrlA, T0, 30, compress);
      ASSERT_TRUE(torve::record_store_on(a.store));
      torve::keep_answer(a.store, AnswerKind::Search, search_body, "hit1\nhit2\n");
      torve::keep_answer(a.store, AnswerKind::DomainList, "1abcA", domains);
      torve::keep_answer(a.store, AnswerKind::DomainList, "2xyzB", "");  // no domains
      torve::keep_answer(a.store, AnswerKind::Chain, "1abcA", chain);
      torve::keep_answer(a.store, AnswerKind::Chain, "big", big);
      torve::keep_pair_alignments(
          a.store, {{"d1_d2", AlignmentLine + "\n" + AlignmentLine + "\n"}, {"d1_d3", ""}});
      Opened b(dir.path, UrlB, T0, 30, compress);
      torve::keep_answer(b.store, AnswerKind::Chain, "1abcA", "other service");
      EXPECT_TRUE(a.warnings.empty() && b.warnings.empty());
    }
    // Fresh handles, as a later run has them; the reader's own form setting
    // does not matter.
    Opened a(dir.path, UrlA, T0, 30, !compress);
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::Search, search_body), "hit1\nhit2\n");
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::Search, search_body + "\n"), std::nullopt);
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::DomainList, "1abcA"), domains);
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::DomainList, "2xyzB"), "");
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::DomainList, "3mnoC"), std::nullopt);
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::Chain, "1abcA"), chain);
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::Chain, "big"), big);
    // Same key, other kind: a chain answer is no domain answer.
    EXPECT_EQ(torve::find_answer(a.store, AnswerKind::Chain, "2xyzB"), std::nullopt);

    using Found = std::vector<std::pair<std::string, std::string>>;
    // Keys as requested: the swapped key is another entry. Found in key order.
    EXPECT_EQ(lookup(a.store, {"d1_d3", "d2_d1", "x_y", "d1_d2"}),
              (Found{{"d1_d3", ""}, {"d1_d2", AlignmentLine + "\n" + AlignmentLine + "\n"}}));

    Opened b(dir.path, UrlB, T0, 30, compress);
    EXPECT_EQ(torve::find_answer(b.store, AnswerKind::Chain, "1abcA"), "other service");
    EXPECT_EQ(torve::find_answer(b.store, AnswerKind::DomainList, "1abcA"), std::nullopt);
    EXPECT_TRUE(lookup(b.store, {"d1_d2", "d1_d3"}).empty());
    EXPECT_TRUE(a.warnings.empty() && b.warnings.empty());

    // Opened under a smaller answer size cap, an entry longer than an answer
    // may now be is a damaged entry: a miss, with the run's one warning.
    Opened capped(dir.path, UrlA, T0, 30, compress, big.size() - 1);
    EXPECT_EQ(torve::find_answer(capped.store, AnswerKind::Chain, "big"), std::nullopt);
    EXPECT_EQ(torve::find_answer(capped.store, AnswerKind::Chain, "1abcA"), chain);
    EXPECT_EQ(capped.warnings.size(), 1u);
  }
}

TEST(RecordStore, LaterAnswerReplacesAndThrowingCallbackLeavesStoreUsable) {
  TempDir dir;
  Opened s(dir.path, UrlA);
  torve::keep_answer(s.store, AnswerKind::Chain, "c", "old");
  torve::keep_answer(s.store, AnswerKind::Chain, "c", "new");
  EXPECT_EQ(torve::find_answer(s.store, AnswerKind::Chain, "c"), "new");

  torve::keep_pair_alignments(s.store, {{"a_b", "1\n"}, {"a_c", "2\n"}});
  EXPECT_THROW(torve::find_pair_alignments(s.store, {"a_b", "a_c"},
                                           [](size_t, std::string_view) { throw 7; }),
               int);
  // Nothing was left locked or bound: lookups and writes go on.
  torve::keep_pair_alignments(s.store, {{"a_b", "3\n"}});
  EXPECT_EQ(lookup(s.store, {"a_b", "a_c"}),
            (std::vector<std::pair<std::string, std::string>>{{"a_b", "3\n"}, {"a_c", "2\n"}}));
  EXPECT_TRUE(s.warnings.empty());
}

TEST(RecordStore, EntriesOlderThanTheDayLimitAreMissesUntilRefreshed) {
  TempDir dir;
  {
    Opened s(dir.path, UrlA, T0);
    torve::keep_answer(s.store, AnswerKind::Chain, "c", "body");
    torve::keep_pair_alignments(s.store, {{"a_b", ""}});
  }
  struct Case {
    int64_t now;
    int64_t days;
    bool fresh;
  };
  for (const Case& c :
       {Case{T0, 30, true}, Case{T0 + 30 * Day, 30, true}, Case{T0 + 30 * Day + 1, 30, false},
        Case{T0 + 100 * Day, 365, true}, Case{T0, 0, true}, Case{T0 + 1, 0, false}}) {
    SCOPED_TRACE("age " + std::to_string(c.now - T0) + " s, limit " + std::to_string(c.days) +
                 " days");
    Opened s(dir.path, UrlA, c.now, c.days);
    EXPECT_EQ(torve::find_answer(s.store, AnswerKind::Chain, "c").has_value(), c.fresh);
    EXPECT_EQ(lookup(s.store, {"a_b"}).size(), c.fresh ? 1u : 0u);
  }
  // A refresh stamps the entry anew.
  Opened late(dir.path, UrlA, T0 + 60 * Day);
  torve::keep_answer(late.store, AnswerKind::Chain, "c", "refreshed");
  EXPECT_EQ(torve::find_answer(late.store, AnswerKind::Chain, "c"), "refreshed");
}

// The days are read like every setting: a bad value is refused, with a store
// or without one, in the message every setting has, and leaves 30.
TEST(RecordStoreSettings, ReadFromTheEnvironmentValues) {
  struct Case {
    const char* directory;
    const char* days;
    std::string want_directory;
    int64_t want_days;
    bool refused;
  };
  const Case cases[] = {
      {nullptr, nullptr, "", 30, false},
      {"", "", "", 30, false},
      {"", "abc", "", 30, true},  // no store: still a mistake
      {nullptr, "-5", "", 30, true},
      {"/tmp/s", nullptr, "/tmp/s", 30, false},
      {"/tmp/s", "7", "/tmp/s", 7, false},
      {"/tmp/s", "0", "/tmp/s", 0, false},
      {"/tmp/s", "1000000", "/tmp/s", 1000000, false},
      {"/tmp/s", "1000001", "/tmp/s", 30, true},
      {"/tmp/s", "-1", "/tmp/s", 30, true},
      {"/tmp/s", "1.5", "/tmp/s", 30, true},
      {"/tmp/s", " 7", "/tmp/s", 30, true},
      {"/tmp/s", "7d", "/tmp/s", 30, true},
      {"/tmp/s", "99999999999999999999999", "/tmp/s", 30, true},
      {"/tmp/s", "\x1b[2J", "/tmp/s", 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("days ") + (c.days ? c.days : "(unset)"));
    torve_test::FakeEnv env;
    if (c.directory) env.set_variable(torve::CacheVariable, c.directory);
    if (c.days) env.set_variable(torve::CacheDaysVariable, c.days);
    RecordStoreSettings s;
    const std::string problem = torve::record_store_settings_from_environment(s, env);
    EXPECT_EQ(s.env, &env);
    EXPECT_EQ(s.directory, c.want_directory);
    EXPECT_EQ(s.max_age_days, c.want_days);
    if (c.refused) {
      EXPECT_EQ(problem, "TORVE_ZIRK_CACHE_DAYS is not a whole number of days from 0 to 1000000: " +
                             torve::quoted_text(c.days, 200));
    } else {
      EXPECT_EQ(problem, "");
    }
  }
}

TEST(RecordStore, DirectoryIsCreatedLikeMkdirP) {
  TempDir dir;
  const std::string nested = dir.path + "/a/b/c";
  Opened s(nested, UrlA);
  EXPECT_TRUE(torve::record_store_on(s.store));
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(store_file(nested)));
  EXPECT_NE(torve::record_store_start_message(s.store).find(store_file(nested)), std::string::npos);

  Opened none("", UrlA);
  EXPECT_FALSE(torve::record_store_on(none.store));
  EXPECT_TRUE(none.warnings.empty());
}

// Every unusable store gives exactly one warning naming the file and the
// reason, and then behaves as an empty store that keeps nothing.
void expect_switched_off(Opened& s, const std::string& file, const std::string& reason) {
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find(file), std::string::npos) << s.warnings[0];
  EXPECT_NE(s.warnings[0].find(reason), std::string::npos) << s.warnings[0];
  EXPECT_FALSE(torve::record_store_on(s.store));
  torve::keep_answer(s.store, AnswerKind::Chain, "c", "x");
  torve::keep_pair_alignments(s.store, {{"a_b", ""}});
  EXPECT_EQ(torve::find_answer(s.store, AnswerKind::Chain, "c"), std::nullopt);
  EXPECT_EQ(torve::find_pair_alignments(s.store, {"a_b"}, [](size_t, std::string_view) {}),
            std::vector<char>{0});
  EXPECT_EQ(s.warnings.size(), 1u);
}

void set_pragma(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(RecordStore, UnusableFilesGiveOneWarningAndNoStore) {
  struct Case {
    const char* name;
    std::function<void(const std::string& directory)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"not a database",
       [](const std::string& d) {
         torve_test::write_file(store_file(d), std::string(5000, 'x') + "not SQLite at all");
       },
       "file is not a database"},
      {"another layout version",
       [](const std::string& d) {
         Opened(d, UrlA);
         set_pragma(store_file(d), "PRAGMA user_version=2");
       },
       "layout version 2"},
      {"another program's database",
       [](const std::string& d) { set_pragma(store_file(d), "CREATE TABLE t(x)"); },
       "not an answer store"},
      {"a directory where the file should be",
       [](const std::string& d) { std::filesystem::create_directory(store_file(d)); },
       "unable to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.spoil(dir.path);
    Opened s(dir.path, UrlA);
    expect_switched_off(s, store_file(dir.path), c.reason);
  }

  SCOPED_TRACE("store directory below a regular file");
  TempDir dir;
  torve_test::write_file(dir.file("plain"), "");
  Opened s(dir.file("plain") + "/store", UrlA);
  expect_switched_off(s, dir.file("plain") + "/store", "cannot create the directory");
}

TEST(RecordStore, DamageFoundWhileReadingSwitchesTheStoreOff) {
  TempDir dir;
  std::mt19937 random(1);
  std::vector<std::string> keys;
  {
    Opened s(dir.path, UrlA);
    std::vector<std::string> bodies;
    for (int i = 0; i < 400; ++i) {
      keys.push_back("d" + std::to_string(i) + "_e");
      bodies.push_back(AlignmentLine + random_letters(random, 600) + "\n");
    }
    std::vector<PairAnswer> answers;
    for (size_t i = 0; i < keys.size(); ++i) answers.push_back({keys[i], bodies[i]});
    torve::keep_pair_alignments(s.store, answers);
  }
  // Cut the file in half: its header still promises the missing pages.
  const std::string file = store_file(dir.path);
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  Opened s(dir.path, UrlA);
  std::vector<std::pair<std::string, std::string>> found;
  if (torve::record_store_on(s.store)) found = lookup(s.store, keys);
  EXPECT_LT(found.size(), keys.size());
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find(file), std::string::npos);
  EXPECT_FALSE(torve::record_store_on(s.store));
}

TEST(RecordStore, UnwritableDirectoryGivesOneWarning) {
  TempDir dir;
  const std::string store_dir = dir.file("store");
  { Opened(store_dir, UrlA); }  // an existing store in a directory that becomes read-only
  chmod(dir.path.c_str(), 0755);
  chmod(store_dir.c_str(), 0555);
  // Root writes anywhere, so the store is opened by an ordinary user then.
  ChildResult child = run_child([&] {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      return std::string("setuid failed");
    Opened s(store_dir, UrlA);
    std::string text;
    for (const std::string& w : s.warnings) text += w + "\n";
    return text + (torve::record_store_on(s.store) ? "on" : "off");
  });
  ASSERT_EQ(child.status, 0) << child.text;
  EXPECT_NE(
      child.text.find(store_file(store_dir) + ": the directory " + store_dir + " is not writable"),
      std::string::npos)
      << child.text;
  EXPECT_EQ(child.text.substr(child.text.rfind('\n') + 1), "off");
  EXPECT_EQ(std::count(child.text.begin(), child.text.end(), '\n'), 1);
}

// The user and the groups a store is checked against, as an Env says: the
// test's files then stand for another user's, or for a group the user is not
// in, without root.
struct AnotherUser : torve::ForwardingEnv {
  using ForwardingEnv::ForwardingEnv;
  uid_t me = 0;
  bool in_my_groups = true;
  std::string owner;  // the name of every user; "" for none
  uid_t user() const override { return me; }
  bool in_group(gid_t) const override { return in_my_groups; }
  std::string user_name(uid_t) const override { return owner; }
  std::string group_name(gid_t) const override { return "lab"; }
};

TEST(RecordStore, StoreAStrangerCouldHaveWrittenIsNotUsed) {
  // Root's files count as the user's own: as root the store is given to an
  // ordinary user and group.
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? 12345 : ::geteuid();
  const gid_t gid = root ? 12345 : ::getegid();
  const std::string Risk = ", so others could change the stored answers";
  struct Case {
    std::string name;
    bool someone_else;  // the files belong to another user
    bool in_my_groups;  // their group is one of the user's
    std::string owner;  // the user's name in the database
    mode_t file_mode;
    std::string reason;  // "DIR" for the directory; empty: the store is used
  };
  const std::vector<Case> cases = {
      {"another user's, not of the user's groups", true, false, "owner", 0600,
       "the directory DIR belongs to user owner (" + std::to_string(uid) + ") and group lab (" +
           std::to_string(gid) + "), neither you nor one of your groups" + Risk +
           " (fix: set TORVE_ZIRK_CACHE to a directory of your own, or share the store through a "
           "group you are in)"},
      {"of a user without a name", true, false, "", 0600,
       "the directory DIR belongs to user " + std::to_string(uid) + " and group lab ("},
      {"another user's, shared through the user's group", true, true, "owner", 0600, ""},
      {"the user's own, writable by a group the user is not in", false, false, "owner", 0660,
       "the file is writable by group lab (" + std::to_string(gid) + "), which you are not in" +
           Risk + " (fix: chmod g-w "},
      {"the user's own, writable by the user's group", false, true, "owner", 0660, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store_dir = dir.file("store");
    {
      Opened made(store_dir, UrlA);
      torve::keep_answer(made.store, AnswerKind::Chain, "c", "body");
    }
    chmod(store_file(store_dir).c_str(), c.file_mode);
    if (root) {
      for (const std::string& path : {store_dir, store_file(store_dir)})
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
    const torve_test::FakeEnv clock;  // the clock the entry was kept by
    AnotherUser env(clock);
    env.me = c.someone_else ? uid + 1 : uid;
    env.in_my_groups = c.in_my_groups;
    env.owner = c.owner;
    RecordStoreSettings settings;
    settings.directory = store_dir;
    settings.env = &env;
    std::vector<std::string> warnings;
    RecordStore store = torve::open_record_store(
        settings, UrlA, [&](const std::string& m) { warnings.push_back(m); });
    if (c.reason.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      EXPECT_EQ(torve::find_answer(store, AnswerKind::Chain, "c"), "body");
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    const std::string start = "answer store " + store_file(store_dir) + ": " +
                              torve_test::replace_all(c.reason, "DIR", store_dir);
    EXPECT_EQ(warnings[0].rfind(start, 0), 0u) << warnings[0];
    EXPECT_FALSE(torve::record_store_on(store));
  }
}

TEST(RecordStore, FullDiskSwitchesOffAndKeepsWhatWasCommitted) {
  TempDir dir;
  // The child may write files of at most 192 KiB: a disk that fills up.
  ChildResult child = run_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{192 * 1024, 192 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    Opened s(dir.path, UrlA);
    std::mt19937 random(2);
    int committed = 0;
    for (; committed < 1000 && torve::record_store_on(s.store); ++committed) {
      torve::keep_answer(s.store, AnswerKind::Chain, std::to_string(committed),
                         random_letters(random, 3000));
    }
    std::string text = std::to_string(committed - 1) + "\n";  // the last one failed
    for (const std::string& w : s.warnings) text += w + "\n";
    return text;
  });
  ASSERT_EQ(child.status, 0) << child.text;
  const int committed = std::stoi(child.text);
  ASSERT_GT(committed, 10);
  ASSERT_LT(committed, 1000);
  const std::string warnings = child.text.substr(child.text.find('\n') + 1);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  EXPECT_NE(warnings.find(store_file(dir.path)), std::string::npos) << warnings;

  Opened s(dir.path, UrlA);
  EXPECT_TRUE(s.warnings.empty());
  for (int i = 0; i <= committed; ++i) {
    EXPECT_EQ(torve::find_answer(s.store, AnswerKind::Chain, std::to_string(i)).has_value(),
              i < committed)
        << i;
  }
}

// The default SQLite file layer of this process, with the one change that the
// first wait of a connection for a lock (a sleep in its busy handler) writes a
// byte to `fd`.
void report_first_wait_to(int fd) {
  static sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  static int report_fd = fd;
  static sqlite3_vfs witness = *base;
  witness.zName = "wait-witness";
  witness.xSleep = [](sqlite3_vfs*, int microseconds) {
    if (report_fd >= 0) {
      (void)!write(report_fd, "w", 1);
      close(report_fd);
      report_fd = -1;
    }
    return base->xSleep(base, microseconds);
  };
  sqlite3_vfs_register(&witness, 1);
}

// A byte from `fd`, or 0 at its end.
char read_byte(int fd) {
  char byte = 0;
  return read(fd, &byte, 1) == 1 ? byte : 0;
}

TEST(RecordStore, RunsSharingOneFileWaitForEachOther) {
  TempDir dir;
  { Opened(dir.path, UrlA); }
  // One run holds the write lock until it is told to let go; a second run that
  // writes meanwhile waits for it, then writes. Each step is an event: the
  // holder reports that it holds the lock (a connection that does not wait is
  // refused), the writer reports that it waits, it has not finished when the
  // holder lets go, and it finishes after.
  int held[2], release[2];
  ASSERT_EQ(pipe(held) | pipe(release), 0);
  std::fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    close(held[0]);
    close(release[1]);
    sqlite3* db = nullptr;
    sqlite3* impatient = nullptr;
    sqlite3_open(store_file(dir.path).c_str(), &db);
    sqlite3_open(store_file(dir.path).c_str(), &impatient);
    const bool locked =
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(impatient, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    sqlite3_close(impatient);
    (void)!write(held[1], locked ? "h" : "-", 1);
    read_byte(release[0]);  // also at the end of the pipe, should the test die
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    _exit(0);
  }
  close(held[1]);
  close(release[0]);
  ASSERT_EQ(read_byte(held[0]), 'h') << "the holder could not take the lock alone";
  int waits[2], finished[2];
  ASSERT_EQ(pipe(waits) | pipe(finished), 0);
  const pid_t second_run = fork();
  if (second_run == 0) {
    close(release[1]);
    close(waits[0]);
    close(finished[0]);
    report_first_wait_to(waits[1]);
    Opened waiting(dir.path, UrlA);
    torve::keep_answer(waiting.store, AnswerKind::Chain, "after-lock", "x");
    std::string text;
    for (const std::string& w : waiting.warnings) text += w + "\n";
    text += "done";
    (void)!write(finished[1], text.data(), text.size());
    _exit(0);
  }
  close(waits[1]);
  close(finished[1]);
  EXPECT_EQ(read_byte(waits[0]), 'w') << "the writer did not wait for the lock";
  pollfd done{finished[0], POLLIN, 0};
  EXPECT_EQ(poll(&done, 1, 0), 0) << "the writer finished while the lock was held";
  (void)!write(release[1], "r", 1);
  std::string report;
  for (char byte; (byte = read_byte(finished[0])) != 0;) report += byte;
  waitpid(holder, nullptr, 0);
  waitpid(second_run, nullptr, 0);
  for (int fd : {held[0], release[1], waits[0], finished[0]}) close(fd);
  EXPECT_EQ(report, "done");
  Opened after(dir.path, UrlA);
  EXPECT_EQ(torve::find_answer(after.store, AnswerKind::Chain, "after-lock"), "x");

  // Two writers at once, each committing many small answers.
  auto writer = [&](const std::string& prefix) {
    return [&dir, prefix] {
      Opened s(dir.path, UrlA);
      for (int i = 0; i < 150; ++i) {
        torve::keep_pair_alignments(s.store,
                                    {{prefix + std::to_string(i) + "_x", AlignmentLine + "\n"}});
        torve::find_answer(s.store, AnswerKind::Chain, "after-lock");
      }
      std::string text;
      for (const std::string& w : s.warnings) text += w + "\n";
      return text;
    };
  };
  std::vector<ChildResult> results(2);
  std::thread second([&] { results[1] = run_child(writer("q")); });
  results[0] = run_child(writer("p"));
  second.join();
  for (const ChildResult& r : results) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
  }
  std::vector<std::string> keys;
  for (const char* prefix : {"p", "q"}) {
    for (int i = 0; i < 150; ++i) keys.push_back(prefix + std::to_string(i) + "_x");
  }
  Opened s(dir.path, UrlA);
  EXPECT_EQ(lookup(s.store, keys).size(), keys.size());
}

TEST(RecordStore, WriterKilledMidTransactionLeavesCommittedChunks) {
  TempDir dir;
  constexpr int PairsPerChunk = 2000;
  constexpr int Chunks = 40;
  auto key = [](int chunk, int i) {
    return "c" + std::to_string(chunk) + "d" + std::to_string(i) + "_z";
  };
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  std::fflush(nullptr);
  const pid_t writer = fork();
  if (writer == 0) {
    close(progress[0]);
    Opened s(dir.path, UrlA);
    std::mt19937 random(3);
    std::vector<std::string> bodies(PairsPerChunk);
    for (int chunk = 0; chunk < Chunks; ++chunk) {
      std::vector<std::string> keys;
      std::vector<PairAnswer> answers;
      for (int i = 0; i < PairsPerChunk; ++i) {
        keys.push_back(key(chunk, i));
        bodies[i] = AlignmentLine + random_letters(random, 200) + "\n";
      }
      for (int i = 0; i < PairsPerChunk; ++i) answers.push_back({keys[i], bodies[i]});
      torve::keep_pair_alignments(s.store, answers);
      const char done = static_cast<char>(chunk);
      (void)!write(progress[1], &done, 1);
    }
    // Waits for the kill, so that it always comes before the writer's end.
    for (;;) pause();
  }
  close(progress[1]);
  // Kill the writer while it is inside a later chunk's transaction.
  char done = 0;
  for (int seen = 0; seen < 3; ++seen) ASSERT_EQ(read(progress[0], &done, 1), 1);
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Killed inside a transaction (as nearly always), it left a hot journal.
  const std::string journal = store_file(dir.path) + "-journal";
  const bool hot_journal = std::filesystem::exists(journal);
  int reported = done;
  while (read(progress[0], &done, 1) == 1) reported = done;
  close(progress[0]);

  Opened s(dir.path, UrlA);
  EXPECT_TRUE(s.warnings.empty());
  // Every chunk is there whole or not at all, and every reported one is there.
  for (int chunk = 0; chunk < Chunks; ++chunk) {
    std::vector<std::string> keys;
    for (int i = 0; i < PairsPerChunk; ++i) keys.push_back(key(chunk, i));
    const size_t found = lookup(s.store, keys).size();
    EXPECT_TRUE(found == 0 || found == keys.size()) << "chunk " << chunk << ": " << found;
    if (chunk <= reported) {
      EXPECT_EQ(found, keys.size()) << "chunk " << chunk;
    }
  }
  // And the store takes new answers. A kill between creating the journal and
  // writing its header leaves a journal that is not hot; SQLite leaves that
  // one until the next write, so the journal is checked after one.
  torve::keep_answer(s.store, AnswerKind::Chain, "after", "x");
  EXPECT_EQ(torve::find_answer(s.store, AnswerKind::Chain, "after"), "x");
  if (hot_journal) {
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

// The store's memory is its own failure: a body too large for the memory
// left (here under an address-space limit set in a child process) switches
// the store off with its one warning, whether the body is packed to be kept
// or unpacked when found, and the caller goes on without it.
TEST(RecordStore, RunningOutOfMemorySwitchesTheStoreOff) {
  if (torve_test::under_address_sanitizer()) {
    GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
  }
  TempDir dir;
  const ChildResult child = run_child([&] {
    constexpr size_t Big = size_t{256} << 20;
    std::string result;
    {
      // Kept before the limit: 256 MiB of one letter deflate to a few hundred KB.
      Opened s(dir.path, UrlA);
      torve::keep_answer(s.store, AnswerKind::Chain, "big", std::string(Big, 'A'));
      result += s.warnings.empty() ? "kept;" : s.warnings[0] + ";";
    }
    std::mt19937 random(7);
    const std::string incompressible = random_letters(random, Big);
    Opened found(dir.path, UrlA);
    Opened kept(dir.path, UrlA);
    // The address space in use now, plus 64 MiB: far less than either body.
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t in_use = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) in_use = std::stoull(line.substr(7)) * 1024;
    }
    const rlimit limit{in_use + (size_t{64} << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
    // Under a user-mode emulator the limit applies to the emulator's own
    // address space, where a mapping of twice the allowance may still fit:
    // the limit must be seen to bite before the store is judged by it.
    void* probe = mmap(nullptr, size_t{128} << 20, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
      munmap(probe, size_t{128} << 20);
      return std::string("no limit");
    }
    const bool missed = !torve::find_answer(found.store, AnswerKind::Chain, "big").has_value();
    torve::keep_answer(kept.store, AnswerKind::Chain, "other", incompressible);
    result += std::string(missed ? "missed;" : "found;") +
              (torve::record_store_on(found.store) ? "on;" : "off;") +
              (torve::record_store_on(kept.store) ? "on;" : "off;");
    for (const Opened* s : {&found, &kept}) {
      for (const std::string& w : s->warnings) result += w + ";";
    }
    return result;
  });
  if (child.status == 0 && child.text == "no limit") {
    GTEST_SKIP() << "an address space limit does not bite here (a user-mode emulator)";
  }
  const std::string warning =
      "answer store " + store_file(dir.path) + ": out of memory; going on without it;";
  EXPECT_EQ(child.status, 0) << child.text;
  EXPECT_EQ(child.text, "kept;missed;off;off;" + warning + warning);
}

}  // namespace
