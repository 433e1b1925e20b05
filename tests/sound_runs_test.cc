// SPDX-License-Identifier: MIT
// Runs that keep the user's files sound: a failed or interrupted run leaves
// the earlier files as they were, two runs never write one file at once, the
// hand-off line reads back in a shell, values that cannot make sense are
// refused at once, and the client tells on standard error what it did.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "fault_env.h"
#include "fault_fixtures.h"
#include "run_dir.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";
// The three outputs and the run record, which is moved into place with them.
const std::vector<std::string> OutputNames = {"hat3", "zirk_alignments", "zirk_sequences.fa",
                                              "hat3.run.json"};

/// A file's content with the run record's times masked, so that two runs of
/// the same work compare equal.
std::string without_times(const std::string& name, std::string content) {
  if (name != "hat3.run.json") return content;
  for (const char* key : {"\"started\": \"", "\"finished\": \""}) {
    const size_t at = content.find(key);
    if (at == std::string::npos) continue;
    const size_t from = at + std::strlen(key);
    const size_t end = content.find('"', from);
    if (end != std::string::npos) content.replace(from, end - from, "#");
  }
  return content;
}

/// Every file of a directory (names and contents), to see what a run changed.
std::map<std::string, std::string> directory_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] =
          read_file(entry.path().string());
    }
  }
  return files;
}

/// Starts the client in `cwd` and waits until the stand-in logged by `log`
/// has taken its `count`th "stall:600": the run then waits in that request.
void start_until_stalled(std::unique_ptr<StartedProgram>& client,
                         const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& log, size_t count = 1, int stdout_fd = -1) {
  client = std::make_unique<StartedProgram>(TORVE_CLIENT_PATH, args, cwd,
                                            std::vector<std::string>{}, stdout_fd);
  ASSERT_TRUE(wait_until([&] {
    return file_exists(log) && count_of(read_file(log), "\nACTION stall:600\n") >= count;
  })) << "the run never reached the stalled request";
}

/// Names of the temporary files, kept earlier files, journals and locks that a
/// run leaves in `dir`.
std::string litter(const std::string& dir) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find("torve-lock") != std::string::npos ||
        name.find("torve-journal") != std::string::npos) {
      found += name + " ";
    }
  }
  return found;
}

}  // namespace

// A good run, then runs that fail at different points in the same folder: each
// leaves the three files byte for byte as the good run wrote them, and no
// other file.
TEST(SoundRuns, FailedRunLeavesTheEarlierFilesAsTheyWere) {
  RunDir run;
  Standin standin({"--data", Tiny});
  ASSERT_EQ(run.run(standin, {"-templates", "templates.txt", "-i", "queries.fa"}).status, 0);
  const auto before = directory_files(run.dir.path);
  for (const std::string& name : OutputNames) ASSERT_TRUE(before.count(name)) << name;

  struct Case {
    std::string name;
    std::vector<std::string> fault;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"range outside the chain", {}, {"-templates", "outside.txt", "-i", "queries.fa"}},
      {"fatal chain record", {}, {"-templates", "chain_error.txt"}},
      {"broken alignment answer",
       {"--fault", "alignments: malformed-line"},
       {"-templates", "templates.txt", "-i", "queries.fa"}},
      {"bad filter value", {}, {"-templates", "templates.txt", "-filter", "nan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> standin_args{"--data", Tiny};
    standin_args.insert(standin_args.end(), c.fault.begin(), c.fault.end());
    Standin faulty(standin_args);
    RunResult r = run.run(faulty, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("Ready to run TORVE:"), std::string::npos);
    EXPECT_TRUE(directory_files(run.dir.path) == before);
  }
}

TEST(SoundRuns, FailedFirstRunLeavesNoFile) {
  RunDir run;
  Standin standin({"--data", Tiny});
  const auto before = directory_files(run.dir.path);
  RunResult r = run.run(standin, {"-templates", "outside.txt", "-hat3", "h", "-sequences", "s.fa",
                                  "-alignments", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(directory_files(run.dir.path) == before);
  // The message names the user's file, never a temporary one.
  EXPECT_EQ(r.err.find(".tmp-"), std::string::npos) << r.err;
}

TEST(SoundRuns, InterruptedRunLeavesTheEarlierFilesAsTheyWere) {
  // The signal comes while the run waits for an alignment download that never
  // answers: its output files are open and partly written by then.
  TempDir logs;
  Standin standin(
      {"--data", Tiny, "--fault", "alignments: stall:600 stall:600", "--log", logs.file("log")});
  RunDir run;
  // An earlier result that the interrupted runs must not touch.
  write_file(run.dir.file("hat3"), "earlier restraints\n");
  write_file(run.dir.file("zirk_sequences.fa"), ">earlier\nMKV\n");
  const auto before = directory_files(run.dir.path);
  size_t stalled = 0;
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    std::unique_ptr<StartedProgram> client;
    start_until_stalled(client, {"-url", standin.base_url, "-templates", "templates.txt"},
                        run.dir.path, logs.file("log"), ++stalled);
    client->signal(signal_number);
    RunResult r = client->finish();
    EXPECT_EQ(r.status, 128 + signal_number) << r.out << r.err;
    EXPECT_TRUE(directory_files(run.dir.path) == before);
  }
}

TEST(SoundRuns, SecondRunOnTheSameFilesEndsAtOnce) {
  RunDir run;
  TempDir logs;
  // The first run waits for its alignments until it is told to stop.
  Standin slow(
      {"--data", Tiny, "--fault", "alignments: stall:600", "--log", logs.file("slow.log")});
  Standin quick({"--data", Tiny, "--log", logs.file("quick.log")});
  std::unique_ptr<StartedProgram> first;
  start_until_stalled(first, {"-url", slow.base_url, "-templates", "templates.txt"}, run.dir.path,
                      logs.file("slow.log"));
  RunResult second = run.run(quick, {"-templates", "templates.txt", "-alignments", "other.txt"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("----\nAnother run is writing ./hat3 right now", 0), 0u) << second.err;
  EXPECT_TRUE(read_request_log(logs.file("quick.log")).empty()) << "the second run sent a request";
  EXPECT_FALSE(file_exists(run.dir.file("other.txt")));
  first->signal(SIGTERM);
  EXPECT_EQ(first->finish().status, 128 + SIGTERM);
  // Afterwards the files are free again, and no lock is left behind.
  EXPECT_EQ(run.run(quick, {"-templates", "templates.txt"}).status, 0);
  for (const auto& [name, content] : directory_files(run.dir.path)) {
    EXPECT_EQ(name.find("lock"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

// The hand-off line's paths, read back by a shell, are the paths given.
TEST(SoundRuns, HandOffLineReadsBackInAShell) {
  struct Case {
    std::string hat3;
    std::string sequences;
    std::string shown_hat3;
    std::string shown_sequences;
  };
  const std::vector<Case> cases = {
      {"./hat3", "./zirk_sequences.fa", "./hat3", "./zirk_sequences.fa"},
      {"out/r_1.hat3", "out/A-b+c=d@e%f:g,h.fa", "out/r_1.hat3", "out/A-b+c=d@e%f:g,h.fa"},
      {"my results/run one.hat3", "out/s.fa", "'my results/run one.hat3'", "out/s.fa"},
      {"out/it's.hat3", "out/$HOME.fa", "'out/it'\"'\"'s.hat3'", "'out/$HOME.fa'"},
      {"out/a\"b`c\\d*.hat3", "out/tab\there.fa", "'out/a\"b`c\\d*.hat3'", "'out/tab\there.fa'"},
      // A path that starts with "-" would be taken for an option.
      {"-r.hat3", "-s q.fa", "./-r.hat3", "'./-s q.fa'"},
  };
  Standin standin({"--data", Tiny});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hat3);
    RunDir run;
    std::filesystem::create_directories(run.dir.file("out"));
    std::filesystem::create_directories(run.dir.file("my results"));
    RunResult r = run.run(standin, {"-templates", "templates.txt", "-hat3", c.hat3, "-sequences",
                                    c.sequences, "-alignments", "out/listing"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = "  torve --seedtable " + c.shown_hat3 +
                             " --localpair --maxiterate 100 " + c.shown_sequences + "\n";
    ASSERT_NE(r.out.find("Ready to run TORVE:\n" + line), std::string::npos) << r.out;
    // The shell sees exactly seven words, the paths among them unchanged.
    auto word = [](const std::string& path) { return path[0] == '-' ? "./" + path : path; };
    RunResult words = run_program("/bin/sh", {"-c", "printf '%s\\n' " + line.substr(2)});
    EXPECT_EQ(words.out, "torve\n--seedtable\n" + word(c.hat3) +
                             "\n--localpair\n--maxiterate\n100\n" + word(c.sequences) + "\n");
    EXPECT_TRUE(file_exists(run.dir.file(c.hat3)));
    EXPECT_TRUE(file_exists(run.dir.file(c.sequences)));
  }
}

TEST(SoundRuns, ValuesThatCannotMakeSenseAreRefusedAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the run goes on
  };
  const std::vector<Case> cases = {
      {{"-scale", "nan"}, "Option -scale must be a finite number (got nan)."},
      {{"-scale=NaN"}, "Option -scale must be a finite number (got NaN)."},
      {{"-alpha", "inf"}, "Option -alpha must be a finite number (got inf)."},
      {{"-alpha", "-1"}, "Option -alpha must not be negative (got -1)."},
      {{"-alpha", "-0.25"}, "Option -alpha must not be negative (got -0.25)."},
      {{"-filter", "nan"}, "Option -filter must be a finite number (got nan)."},
      {{"-threshold", "-inf"}, "Option -threshold must be a finite number (got -inf)."},
      {{"-threshold", "+Inf"}, "Option -threshold must be a finite number (got +Inf)."},
      {{"-scale", "-1"}, ""},
      {{"-filter", "101"}, ""},
      {{"-alpha", "0"}, ""},
      {{"-alpha", "-0"}, ""},
      {{"-threshold", "-3"}, ""},
  };
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunDir run;
    std::vector<std::string> args = {"-templates", "templates.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::filesystem::remove(logs.file("requests.log"));
    RunResult r = run.run(standin, args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner);
    EXPECT_EQ(r.err, "----\n" + c.message + "\n");
    EXPECT_FALSE(file_exists(logs.file("requests.log")));
  }
}

// A base URL that cannot work ends the run before any request, without
// showing a password; a URL with credentials that can work runs.
TEST(SoundRuns, UnusableURLIsRefusedBeforeAnyRequest) {
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  const std::string host = "127.0.0.1:" + std::to_string(standin.port);
  const std::string slash = "must end with \"/\" (got ";
  const std::string scheme = "must be an http or https URL (got ";
  const std::string query = "must not have a query or fragment (got ";
  const std::string appended = ", since the endpoints are appended to it";
  struct Case {
    std::string url;
    std::string what;  // empty: the run goes on
  };
  const std::vector<Case> cases = {
      {"http://" + host + "/zirk/REST1.0", slash + "http://" + host + "/zirk/REST1.0)" + appended},
      {"http://alice:s3cret@" + host + "/zirk/REST1.0",
       slash + "http://" + host + "/zirk/REST1.0)" + appended},
      {"ftp://alice:s3cret@" + host + "/zirk/REST1.0/",
       scheme + "ftp://" + host + "/zirk/REST1.0/)"},
      {host + "/zirk/REST1.0/", scheme + host + "/zirk/REST1.0/)"},
      {"http://" + host + "/zirk/REST1.0/#/",
       query + "http://" + host + "/zirk/REST1.0/#/)" + appended},
      {"http://" + host + "/zirk/REST1.0/?x=/",
       query + "http://" + host + "/zirk/REST1.0/?x=/)" + appended},
      {"http://alice:s3cret@" + host + "/zirk/REST1.0/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RunDir run;
    auto requests = [&] {
      return file_exists(logs.file("requests.log"))
                 ? read_request_log(logs.file("requests.log")).size()
                 : 0;
    };
    const size_t before = requests();
    RunResult r = run_client({"-url", c.url, "-i", "queries.fa"}, run.dir.path);
    if (c.what.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
      EXPECT_GT(requests(), before);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner);
    EXPECT_EQ(r.err, "----\nOption -url " + c.what +
                         "; a base URL looks like https://host/zirk/REST1.0/\n");
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(directory_files(run.dir.path).size(), 6u);  // the inputs alone
  }
}

// What a run left out is named on standard error: the templates the filter
// dropped, and the input sequences when the search found no template at all
// (the first twenty, then how many more).
TEST(SoundRuns, LossesAreNamed) {
  Standin standin({"--data", Tiny});
  RunDir run;
  RunResult dropped = run.run(standin, {"-templates", "templates.txt", "-filter", "101"});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(lines_starting(dropped.err, "torve_client: ", "dropped by the filter: "),
            "torve_client: 3 templates dropped by the filter: c1||1||20, c1||3||15, c2||2||12\n");
  EXPECT_EQ(lines_starting(dropped.err, "torve_client: the search"), "");

  // Sequences no chain resembles: one without a label, one whose label needs escaping.
  std::string unmatched;
  for (int k = 1; k <= 22; ++k) {
    const std::string label = k == 2 ? "" : k == 3 ? "odd \"label\"\x1b" : "u" + std::to_string(k);
    unmatched += ">" + label + "\nPPPPGGGG\n";
  }
  write_file(run.dir.file("unmatched.fa"), unmatched);
  RunResult none = run.run(standin, {"-i", "unmatched.fa"});
  ASSERT_EQ(none.status, 0) << none.err;
  std::string names = "\"u1\", record 2 (no label), \"odd \\\"label\\\"\\x1b\"";
  for (int k = 4; k <= 20; ++k) names += ", \"u" + std::to_string(k) + "\"";
  EXPECT_EQ(lines_starting(none.err, "torve_client: the search"),
            "torve_client: the search found no template for any of the 22 input sequences: " +
                names + ", and 2 more\n");
  EXPECT_EQ(lines_starting(none.err, "torve_client: ", "dropped by the filter: "), "");

  // A search with hits says nothing of queries, and a kept template is not named.
  RunResult found = run.run(standin, {"-i", "queries.fa"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(lines_starting(found.err, "torve_client: the search"), "");
  EXPECT_EQ(lines_starting(found.err, "torve_client: ", "dropped by the filter: "), "");
}

TEST(SoundRuns, IgnoredWordsAreNamed) {
  RunDir run;
  Standin standin({"--data", Tiny});
  RunResult r = run.run(standin, {"-templates", "templates.txt", "-slice", "false", "-url",
                                  "http://127.0.0.1:1/", "-threshold", "9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_starting(r.err, "torve_client: options end"),
            "torve_client: options end at \"false\", which is not an option: it and the 4 words "
            "after it were ignored (an on/off option is switched off with -name=false)\n");
  // Words after a lone "--" are the user's own choice: nothing is said.
  RunResult dashes = run.run(standin, {"-templates", "templates.txt", "--", "extra"});
  EXPECT_EQ(dashes.status, 0) << dashes.err;
  EXPECT_EQ(lines_starting(dashes.err, "torve_client: options end"), "");
}

TEST(SoundRuns, SummaryAndNoRestraintLines) {
  struct Case {
    std::vector<std::string> args;
    std::string summary;
    std::string no_restraints;  // empty: restraints were written
  };
  const std::vector<Case> cases = {
      {{"-templates", "templates.txt"},
       "torve_client: 3 templates found, 3 kept and 0 dropped by the filter; 2 of 3 template "
       "pairs joined by structural alignments; 10 restraint lines written\n",
       ""},
      {{"-templates", "empty.txt"},
       "torve_client: 0 templates found, 0 kept and 0 dropped by the filter; 0 of 0 template "
       "pairs joined by structural alignments; 0 restraint lines written\n",
       "torve_client: no restraint line was written, so the aligner will run without structural "
       "restraints: no templates were found\n"},
      {{"-templates", "templates.txt", "-filter", "101"},
       "torve_client: 3 templates found, 0 kept and 3 dropped by the filter; 2 of 3 template "
       "pairs joined by structural alignments; 0 restraint lines written\n",
       "torve_client: no restraint line was written, so the aligner will run without structural "
       "restraints: the filter kept no template\n"},
      {{"-templates", "templates.txt", "-scale", "0"},
       "torve_client: 3 templates found, 0 kept and 3 dropped by the filter; 2 of 3 template "
       "pairs joined by structural alignments; 0 restraint lines written\n",
       "torve_client: no restraint line was written, so the aligner will run without structural "
       "restraints: -scale 0 makes every restraint value 0 or less, and only values above 0 are "
       "written\n"},
      {{"-templates", "templates.txt", "-scale=-1"},
       "torve_client: 3 templates found, 0 kept and 3 dropped by the filter; 2 of 3 template "
       "pairs joined by structural alignments; 0 restraint lines written\n",
       "torve_client: no restraint line was written, so the aligner will run without structural "
       "restraints: -scale -1 makes every restraint value 0 or less, and only values above 0 are "
       "written\n"},
      {{"-templates", "templates.txt", "-threshold", "10"},
       "torve_client: 3 templates found, 0 kept and 3 dropped by the filter; 2 of 3 template "
       "pairs joined by structural alignments; 0 restraint lines written\n",
       "torve_client: no restraint line was written, so the aligner will run without structural "
       "restraints: -threshold 10 is above 9, the highest equivalence digit, so no column "
       "reaches it\n"},
      {{"-templates", "templates.txt", "-length", "100"},
       "torve_client: 3 templates found, 0 kept and 3 dropped by the filter; 2 of 3 template "
       "pairs joined by structural alignments; 0 restraint lines written\n",
       "torve_client: no restraint line was written, so the aligner will run without structural "
       "restraints: no aligned stretch of a joined pair reached the -threshold and -length "
       "settings\n"},
  };
  Standin standin({"--data", Tiny});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") +
                 (c.args.size() > 3 ? " " + c.args[3] : ""));
    RunDir run;
    RunResult r = run.run(standin, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_starting(r.err, "torve_client: ", " templates found, "), c.summary);
    EXPECT_EQ(lines_starting(r.err, "torve_client: no restraint"), c.no_restraints);
  }
}

// The reader of standard output goes away while the run waits for a chain
// (`| head`): the next line fails, and the run ends through the failure path,
// removing its temporary files and locks, instead of dying of SIGPIPE.
TEST(SoundRuns, ReaderThatGoesAwayEndsTheRunWithAMessage) {
  RunDir run;
  TempDir logs;
  // The first chain request gets no answer until the stand-in is stopped.
  Standin standin({"--data", Tiny, "--fault", "chains: stall:600", "--log", logs.file("r.log")});
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);  // the client must not hold the reading end
  std::unique_ptr<StartedProgram> client;
  start_until_stalled(client, {"-url", standin.base_url, "-templates", "templates.txt"},
                      run.dir.path, logs.file("r.log"), 1, out[1]);
  close(out[1]);
  close(out[0]);
  kill(standin.pid, SIGKILL);
  standin.stop();
  const RunResult r = client->finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("----\nwrite standard output: Broken pipe\n"), std::string::npos) << r.err;
  EXPECT_EQ(litter(run.dir.path), "");
  for (const std::string& name : OutputNames) EXPECT_FALSE(file_exists(run.dir.file(name))) << name;
}

// A file-size limit (ulimit -f): the write that passes it fails, and the run
// ends through the failure path naming the file, instead of dying of SIGXFSZ.
TEST(SoundRuns, FileSizeLimitEndsTheRunWithAMessage) {
  TempDir dir;
  write_file(dir.file("hat3"), "earlier restraints\n");
  const auto before = directory_files(dir.path);
  Standin standin({"--data", sample_dir()});
  StartedProgram client(TORVE_CLIENT_PATH,
                        {"-url", standin.base_url, "-i", sample_dir() + "/queries.fa"}, dir.path,
                        {}, -1, [] {
                          // Larger than the console output, smaller than the listing.
                          rlimit limit{16 * 1024, 16 * 1024};
                          setrlimit(RLIMIT_FSIZE, &limit);
                        });
  const RunResult r = client.finish();
  EXPECT_EQ(r.status, 1);
  // The run's size line comes before the download, then the failure.
  const std::string size_line = lines_starting(r.err, "torve_client: this run has");
  EXPECT_EQ(r.err.rfind(size_line, 0), 0u) << r.err;
  const std::string error = r.err.substr(size_line.size());
  EXPECT_EQ(error.rfind("----\nwrite ./", 0), 0u) << error;
  EXPECT_NE(error.find(": File too large\n"), std::string::npos) << error;
  EXPECT_EQ(error.find(".tmp-"), std::string::npos) << error;
  EXPECT_TRUE(directory_files(dir.path) == before);
  EXPECT_EQ(litter(dir.path), "");
}

// A run killed outright leaves its temporary files; the next run on the same
// outputs removes them once it holds their locks, since the killed run listed
// them there. Files of the user's that only have such names stay, through a
// run that fails at once and a good one.
TEST(SoundRuns, TemporariesOfAKilledRunAreRemovedByTheNextRun) {
  TempDir logs;
  Standin stalling({"--data", Tiny, "--fault", "alignments: stall:600", "--log", logs.file("log")});
  Standin standin({"--data", Tiny});
  RunDir run;
  const std::vector<std::string> users = {".hat3.tmp-backup", ".zirk_alignments.tmp-notes1.journal",
                                          ".hat3.tmp-Ab3dE9Xy12", ".hat3.tmp-Ab3dE9Xy12_cleaned"};
  for (const std::string& name : users) write_file(run.dir.file(name), "the user's " + name);
  RunResult failing = run.run(standin, {"-i", "missing.fa"});
  ASSERT_EQ(failing.status, 1);
  for (const std::string& name : users)
    EXPECT_EQ(read_file(run.dir.file(name)), "the user's " + name);
  std::unique_ptr<StartedProgram> killed;
  start_until_stalled(killed, {"-url", stalling.base_url, "-templates", "templates.txt"},
                      run.dir.path, logs.file("log"));
  killed->signal(SIGKILL);
  ASSERT_EQ(killed->finish().status, 128 + SIGKILL);
  ASSERT_NE(litter(run.dir.path).find(".hat3.tmp-"), std::string::npos) << litter(run.dir.path);
  RunResult next = run.run(standin, {"-templates", "templates.txt"});
  ASSERT_EQ(next.status, 0) << next.err;
  for (const std::string& name : users) {
    EXPECT_EQ(read_file(run.dir.file(name)), "the user's " + name);
    std::filesystem::remove(run.dir.file(name));
  }
  EXPECT_EQ(litter(run.dir.path), "");
  for (const std::string& name : OutputNames) EXPECT_TRUE(file_exists(run.dir.file(name))) << name;
}

namespace {

/// The output files of a folder by name (a missing one is left out), the
/// record's times masked.
std::map<std::string, std::string> output_set(const std::string& dir) {
  std::map<std::string, std::string> set;
  for (const std::string& name : OutputNames) {
    if (file_exists(dir + "/" + name)) set[name] = without_times(name, read_file(dir + "/" + name));
  }
  return set;
}

/// A run of the client in this process, as main() runs it, in `dir` (its
/// working directory for the run) with `args` after -url; the file operations
/// go through `env`, and retry pauses take no time.
RunResult run_here(const Standin& standin, const std::string& dir, std::vector<std::string> args,
                   const torve::Env& env = torve::system_env()) {
  args.insert(args.begin(), {"-url", standin.base_url});
  struct InDir {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InDir(const std::string& dir) { std::filesystem::current_path(dir); }
    ~InDir() {
      std::error_code ec;
      std::filesystem::current_path(before, ec);
    }
  } in_dir(dir);
  FastRetries fast;
  return run_as_main(args, fast.link, env);
}

/// `text` with the random part of each temporary's name (".tmp-" and ten
/// letters or digits) replaced by "#".
std::string masked_temporaries(std::string text) {
  for (size_t at = text.find(".tmp-"); at != std::string::npos; at = text.find(".tmp-", at + 1)) {
    size_t end = at + 5;
    while (end < text.size() && end < at + 15 &&
           std::isalnum(static_cast<unsigned char>(text[end])))
      ++end;
    if (end == at + 15) text.replace(at + 5, 10, "#");
  }
  return text;
}

/// The steps of a run of `args` in this process that starts from `outputs`
/// in a fresh folder (with `links` false, on a file system without hard links).
std::vector<FileStep> steps_of_run(const Standin& standin, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& outputs,
                                   bool links = true) {
  RunDir traced;
  for (const auto& [name, content] : outputs) write_file(traced.dir.file(name), content);
  FaultEnv env;
  if (!links) env.refuse_links();
  EXPECT_EQ(run_here(standin, traced.dir.path, args, env).status, 0);
  return env.steps();
}

/// The numbers of the steps that move the outputs and the run record into place, in order.
std::vector<size_t> move_steps(const std::vector<FileStep>& steps) {
  std::vector<size_t> moves;
  for (const FileStep& step : steps) {
    for (const std::string& name : OutputNames) {
      const std::string end = "/" + name;
      if (step.op == "rename" && step.to.size() > end.size() &&
          step.to.compare(step.to.size() - end.size(), end.size(), end) == 0) {
        moves.push_back(step.number);
      }
    }
  }
  return moves;
}

/// Runs `args` in this process in `dir` and stops it at step `step` as a
/// kill there would (with `power_loss`, what was not on the disk is lost as
/// well; with `links` false, hard links fail); false, saying why, when the
/// run never got there or changed a file after it.
bool crashed_run(const Standin& standin, const std::string& dir,
                 const std::vector<std::string>& args, size_t step, bool power_loss = false,
                 bool links = true) {
  FaultEnv env;
  env.crash_at_step(step, power_loss);
  if (!links) env.refuse_links();
  run_here(standin, dir, args, env);
  env.release();
  EXPECT_TRUE(env.crashed()) << "the run never reached step " << step;
  EXPECT_FALSE(env.changed_after_crash()) << "the run changed a file after its crash";
  return env.crashed() && !env.changed_after_crash();
}

const char* const Settled =
    "torve_client: a run was stopped while it moved its output files into place";

}  // namespace

// A run killed at each step where it changes the file system, from the
// syncs of its files through the journal, the kept files and each move to the
// removal of its locks, in a folder with an earlier set of outputs and in an
// empty one; and the power lost at each of those steps, which also takes back
// what was not synced. The next run, which fails (after its input, a chain
// record or at once for an option value), leaves the complete earlier set or
// the complete new set (never a mix, and no earlier file lost) and says so
// when it finished or undid the moves; a good run after it leaves its own set
// and nothing else. The runs are in this process, stopped by a FaultEnv.
TEST(SoundRuns, KilledAtAnyStepTheNextRunFinishesOrUndoesTheMoves) {
  Standin standin({"--data", Tiny});
  const std::vector<std::string> args = {"-templates", "templates.txt"};
  RunDir reference;
  ASSERT_EQ(run_here(standin, reference.dir.path, {"-templates", "two.txt"}).status, 0);
  const auto earlier = output_set(reference.dir.path);
  ASSERT_EQ(run_here(standin, reference.dir.path, args).status, 0);
  const auto fresh = output_set(reference.dir.path);
  ASSERT_EQ(fresh.size(), 4u);
  for (const std::string& name : OutputNames) ASSERT_NE(earlier.at(name), fresh.at(name)) << name;
  const std::vector<std::vector<std::string>> failing = {
      {"-i", "missing.fa"},
      {"-templates", "chain_error.txt"},
      {"-templates", "templates.txt", "-filter", "nan"}};

  for (const bool with_earlier : {true, false}) {
    const std::map<std::string, std::string> before =
        with_earlier ? earlier : std::map<std::string, std::string>{};
    // The steps of a whole run from this state.
    const std::vector<FileStep> steps = steps_of_run(standin, args, before);
    ASSERT_GE(steps.size(), 12u);
    std::vector<std::map<std::string, std::string>> left_by_kill(steps.size() + 1);
    for (const bool power_loss : {false, true}) {
      size_t mixed = 0, taken_back = 0;
      for (size_t k = 1; k <= steps.size(); ++k) {
        SCOPED_TRACE(std::string(with_earlier ? "earlier set, " : "empty folder, ") +
                     (power_loss ? "power lost at " : "killed at ") + steps[k - 1].line());
        RunDir run;
        for (const auto& [name, content] : before) write_file(run.dir.file(name), content);
        ASSERT_TRUE(crashed_run(standin, run.dir.path, args, k, power_loss));
        const auto left = output_set(run.dir.path);
        const bool was_mixed = left != before && left != fresh;
        mixed += was_mixed;
        if (power_loss) {
          taken_back += left != left_by_kill[k];
        } else {
          left_by_kill[k] = left;
        }

        RunResult next = run_here(standin, run.dir.path, failing[k % failing.size()]);
        EXPECT_EQ(next.status, 1) << next.err;
        const auto settled = output_set(run.dir.path);
        EXPECT_TRUE(settled == before || settled == fresh) << "a mixed set stayed";
        if (was_mixed) {
          EXPECT_NE(next.err.find(Settled), std::string::npos) << next.err;
        }
        EXPECT_EQ(litter(run.dir.path), "");

        RunResult good = run_here(standin, run.dir.path, args);
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_EQ(lines_starting(good.err, Settled), "");
        EXPECT_TRUE(output_set(run.dir.path) == fresh);
        EXPECT_EQ(litter(run.dir.path), "");
      }
      if (power_loss) {
        // A power loss took back some of what a kill at the same step leaves.
        EXPECT_GE(taken_back, 1u);
      } else {
        // The kills between the moves did leave mixed sets to mend.
        EXPECT_GE(mixed, with_earlier ? 2u : 1u);
      }
    }
  }
}

// The third move fails, and so does putting back the first file: the message
// names that file and the place of its kept copy (and does not claim that the
// files were put back); the kept copy and the journal stay, and the next run
// undoes the moves.
TEST(SoundRuns, FileThatCannotBePutBackIsNamedWithItsKeptCopy) {
  Standin standin({"--data", Tiny});
  RunDir run;
  ASSERT_EQ(run_here(standin, run.dir.path, {"-templates", "two.txt"}).status, 0);
  const auto earlier = output_set(run.dir.path);
  const std::vector<size_t> moves =
      move_steps(steps_of_run(standin, {"-templates", "templates.txt"}, earlier));
  ASSERT_EQ(moves.size(), 4u);
  const size_t third_move = moves[2];
  FaultEnv env;
  env.fail_step(third_move);
  env.fail_step(third_move + 1);
  RunResult failed = run_here(standin, run.dir.path, {"-templates", "templates.txt"}, env);
  EXPECT_TRUE(env.fired());
  env.release();
  EXPECT_EQ(failed.status, 1);
  const std::string kept = run.dir.path + "/.zirk_sequences.fa.tmp-";
  EXPECT_NE(failed.err.find("----\nreplace ./hat3: Input/output error; the earlier file of "
                            "./zirk_sequences.fa could not be put back (Input/output error): it "
                            "is kept as " +
                            kept),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.err.find("were put back"), std::string::npos) << failed.err;
  EXPECT_NE(litter(run.dir.path).find(".keep"), std::string::npos) << litter(run.dir.path);

  RunResult next = run_here(standin, run.dir.path, {"-i", "missing.fa"});
  EXPECT_EQ(next.status, 1);
  EXPECT_NE(next.err.find(std::string(Settled) + "; its moves could not be finished"),
            std::string::npos)
      << next.err;
  EXPECT_TRUE(output_set(run.dir.path) == earlier);
  EXPECT_EQ(litter(run.dir.path), "");
}

// The disk is full at each write of a run over an earlier set in turn (of
// the outputs, the run record, the locks and the journal): the run ends
// naming the file it could not write (an output by the user's path), and
// leaves the earlier set and nothing else; the next run writes its own set.
// Only the journal's mark, written once every file is moved, may fail
// without ending the run: the files alone prove the moves then. The same when
// the disk fills part-way through a write, at every 173rd byte of the run
// until the run has room (a write cut short ends the run as a failed one).
TEST(SoundRuns, FullDiskAtAnyWriteLeavesTheEarlierSet) {
  Standin standin({"--data", Tiny});
  const std::vector<std::string> args = {"-templates", "templates.txt"};
  RunDir reference;
  ASSERT_EQ(run_here(standin, reference.dir.path, {"-templates", "two.txt"}).status, 0);
  const auto earlier = output_set(reference.dir.path);
  ASSERT_EQ(run_here(standin, reference.dir.path, args).status, 0);
  const auto fresh = output_set(reference.dir.path);
  RunDir counted;
  for (const auto& [name, content] : earlier) write_file(counted.dir.file(name), content);
  FaultEnv counting;
  ASSERT_EQ(run_here(standin, counted.dir.path, args, counting).status, 0);
  const std::vector<std::string> writes = counting.writes();
  ASSERT_GE(writes.size(), 8u);
  // The name a message gives the file in `dir`: an output's temporary is
  // named by the output as the user gave it; the random part of any other
  // temporary's name is masked.
  auto shown = [](const std::string& path, const std::string& dir) {
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t tmp = name.find(".tmp-");
    if (name[0] == '.' && tmp != std::string::npos &&
        name.find('.', tmp + 5) == std::string::npos) {
      return "./" + name.substr(1, tmp - 1);
    }
    return masked_temporaries(dir + "/" + name);
  };
  size_t marks = 0;
  for (size_t k = 1; k <= writes.size(); ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + ", to " + writes[k - 1]);
    const std::string journal = ".torve-journal";
    const bool mark =
        writes[k - 1].size() > journal.size() &&
        writes[k - 1].compare(writes[k - 1].size() - journal.size(), journal.size(), journal) == 0;
    marks += mark;
    RunDir run;
    for (const auto& [name, content] : earlier) write_file(run.dir.file(name), content);
    FaultEnv env;
    env.fail_write(k);
    RunResult full = run_here(standin, run.dir.path, args, env);
    EXPECT_TRUE(env.fired());
    env.release();
    if (mark) {
      EXPECT_EQ(full.status, 0) << full.err;
      EXPECT_TRUE(output_set(run.dir.path) == fresh);
    } else {
      EXPECT_EQ(full.status, 1);
      const std::string message =
          "----\nwrite " + shown(writes[k - 1], run.dir.path) + ": No space left on device\n";
      const std::string err = masked_temporaries(full.err);
      EXPECT_TRUE(err.size() >= message.size() &&
                  err.compare(err.size() - message.size(), message.size(), message) == 0)
          << full.err;
      EXPECT_TRUE(output_set(run.dir.path) == earlier);
    }
    EXPECT_EQ(litter(run.dir.path), "");
    RunResult good = run_here(standin, run.dir.path, args);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(output_set(run.dir.path) == fresh);
    EXPECT_EQ(litter(run.dir.path), "");
  }
  EXPECT_EQ(marks, 1u);

  for (size_t room = 0, filled = 1; filled; room += 173) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    RunDir run;
    for (const auto& [name, content] : earlier) write_file(run.dir.file(name), content);
    FaultEnv env;
    env.limit_disk(room);
    RunResult full = run_here(standin, run.dir.path, args, env);
    filled = env.fired();
    env.release();
    if (full.status == 0) {
      // The run had room, or ran out of it for the mark alone.
      EXPECT_TRUE(output_set(run.dir.path) == fresh);
    } else {
      EXPECT_TRUE(filled);
      EXPECT_EQ(full.status, 1);
      EXPECT_NE(full.err.find("----\nwrite "), std::string::npos) << full.err;
      EXPECT_TRUE(output_set(run.dir.path) == earlier);
    }
    EXPECT_EQ(litter(run.dir.path), "");
    ASSERT_LT(room, 1000000u) << "the disk never had room enough";
  }
}

// A second run on the same outputs while the first is between two of its
// moves is refused before it sends anything or touches a file (it does not
// wait: its user learns at once); the first then finishes with its set whole.
TEST(SoundRuns, SecondRunWhileTheFirstMovesItsFilesIsRefused) {
  Standin standin({"--data", Tiny});
  TempDir logs;
  Standin watched({"--data", Tiny, "--log", logs.file("second.log")});
  RunDir run;
  ASSERT_EQ(run_here(standin, run.dir.path, {"-templates", "two.txt"}).status, 0);
  RunDir reference;
  ASSERT_EQ(run_here(standin, reference.dir.path, {"-templates", "templates.txt"}).status, 0);
  const auto fresh = output_set(reference.dir.path);
  const std::vector<size_t> moves =
      move_steps(steps_of_run(standin, {"-templates", "templates.txt"}, output_set(run.dir.path)));
  ASSERT_EQ(moves.size(), 4u);
  // The first run, in this process, waits before its second move; the second
  // is a process of its own, as another user's run would be.
  FaultEnv env;
  env.pause_at_step(moves[1]);
  RunResult done;
  std::thread first([&] {
    done = run_here(standin, run.dir.path, {"-templates", "templates.txt"}, env);
  });
  struct Joined {
    FaultEnv& env;
    std::thread& thread;
    ~Joined() {
      env.resume();
      if (thread.joinable()) thread.join();
    }
  } joined{env, first};
  ASSERT_TRUE(env.wait_until_paused()) << "the first run never reached its second move";
  const auto during = directory_files(run.dir.path);
  RunResult second =
      run_client({"-url", watched.base_url, "-templates", "templates.txt"}, run.dir.path);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("----\nAnother run is writing ./hat3 right now", 0), 0u) << second.err;
  EXPECT_FALSE(file_exists(logs.file("second.log")) &&
               !read_request_log(logs.file("second.log")).empty())
      << "the second run sent a request";
  EXPECT_TRUE(directory_files(run.dir.path) == during) << "the second run changed a file";
  env.resume();
  first.join();
  EXPECT_TRUE(env.fired());
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(output_set(run.dir.path) == fresh);
  EXPECT_EQ(litter(run.dir.path), "");
}

// A lock file that cannot be used ends the run before any request, naming the
// lock file, why and what to do: a directory in its place (which stops root
// too), and a lock file left by another user in a shared folder (when the test
// can run the client as another user).
TEST(SoundRuns, LockFileThatCannotBeUsedEndsTheRun) {
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  auto requests = [&] {
    return file_exists(logs.file("requests.log"))
               ? read_request_log(logs.file("requests.log")).size()
               : 0;
  };
  RunDir run;
  std::filesystem::create_directory(run.dir.file(".hat3.torve-lock"));
  const auto before = directory_files(run.dir.path);
  RunResult r = run.run(standin, {"-templates", "templates.txt"});
  EXPECT_EQ(r.status, 1);
  const std::string lock = run.dir.path + "/.hat3.torve-lock";
  EXPECT_EQ(r.err, "----\nCannot take the lock " + lock +
                       " of ./hat3: Is a directory. No run "
                       "writes ./hat3 without it. If no other run is writing there, remove " +
                       lock + "; or give this run other output files.\n");
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(directory_files(run.dir.path) == before);

  // The user's own lock file, but one that others can write: what it lists
  // could be anyone's.
  RunDir open;
  write_file(open.dir.file(".hat3.torve-lock"), "");
  ASSERT_EQ(chmod(open.dir.file(".hat3.torve-lock").c_str(), 0666), 0);
  RunResult writable = open.run(standin, {"-templates", "templates.txt"});
  EXPECT_EQ(writable.status, 1);
  EXPECT_EQ(writable.err,
            "----\nThe lock file " + open.dir.path +
                "/.hat3.torve-lock of ./hat3 can "
                "be written by other users, so this run does not use it: it names files "
                "that a run removes, and no run writes ./hat3 without its own lock. If no "
                "other run is writing there, remove it; or give this run other output "
                "files.\n");
  EXPECT_EQ(requests(), 0u);

  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return;
  // A shared folder (sticky, writable by all) holding root's lock file, mode 0644.
  RunDir shared;
  ASSERT_EQ(chmod(shared.dir.path.c_str(), 01777), 0);
  write_file(shared.dir.file(".hat3.torve-lock"), "");
  ASSERT_EQ(chmod(shared.dir.file(".hat3.torve-lock").c_str(), 0644), 0);
  std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a :
       client_command({"-url", standin.base_url, "-templates", "templates.txt"})) {
    as_nobody.push_back(a);
  }
  RunResult foreign = run_program("/usr/bin/setpriv", as_nobody, shared.dir.path, {}, 60);
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err, "----\nThe lock file " + shared.dir.path +
                             "/.hat3.torve-lock of ./hat3 belongs to user \"root\" (uid 0), not "
                             "to you, so this run does not use it: it names files that a run "
                             "removes, and no run writes ./hat3 without its own lock. If no run of "
                             "theirs is writing there, they or an administrator can remove it; or "
                             "give this run other output files.\n");
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(litter(shared.dir.path), ".hat3.torve-lock ");
}

// The listing may go to a pipe that something reads (a FIFO with its reader,
// bash's >(...)) or to /dev/null; a FIFO that nothing reads is refused at once
// instead of blocking the run after all its downloads.
TEST(SoundRuns, ListingToAPipe) {
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  RunDir reference;
  ASSERT_EQ(reference.run(standin, {"-templates", "templates.txt"}).status, 0);
  const std::string listing = read_file(reference.dir.file("zirk_alignments"));

  RunDir run;
  ASSERT_EQ(mkfifo(run.dir.file("fifo").c_str(), 0644), 0);
  std::filesystem::remove(logs.file("requests.log"));
  RunResult refused = run.run(standin, {"-templates", "templates.txt", "-alignments", "fifo"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "----\nOption -alignments names a pipe that nothing reads from: fifo "
            "(the run would wait for a reader for ever); start its reader first, or "
            "give a regular file\n");
  EXPECT_FALSE(file_exists(logs.file("requests.log")));

  StartedProgram reader("/bin/sh", {"-c", "cat fifo > got.txt"}, run.dir.path);
  // The reader waits in its open of the FIFO until a writer comes: a run may
  // come before it got there and be refused, which is retried.
  RunResult read;
  ASSERT_TRUE(wait_until([&] {
    read = run.run(standin, {"-templates", "templates.txt", "-alignments", "fifo"});
    return read.status == 0;
  })) << read.err;
  EXPECT_EQ(reader.finish().status, 0);
  EXPECT_EQ(read_file(run.dir.file("got.txt")), listing);

  RunResult substituted =
      run_program("/bin/bash",
                  {"-c",
                   "\"$0\" -url \"$1\" -templates templates.txt -alignments >(cat > sub.txt); "
                   "status=$?; wait $!; exit $status",
                   TORVE_CLIENT_PATH, standin.base_url},
                  run.dir.path);
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  EXPECT_EQ(read_file(run.dir.file("sub.txt")), listing);

  RunResult discarded =
      run.run(standin, {"-templates", "templates.txt", "-alignments", "/dev/null"});
  EXPECT_EQ(discarded.status, 0) << discarded.err;
}

// A journal that others could have written, that is damaged, that names files
// a run does not name so, or that is not a regular file (a FIFO, which must
// not block the run) is not followed: the run ends before any request, naming
// it, and no file changes. (Followed, the first would remove hat3: it records
// hat3 as a moved new file that had no earlier one.)
TEST(SoundRuns, JournalsThatCannotBeTrustedAreNotFollowed) {
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  RunDir run;
  const std::string user_file = "the user's restraints\n";
  write_file(run.dir.file("hat3"), user_file);
  const std::string dir = run.dir.path;
  auto entry = [](const std::string& temporary, const std::string& target) {
    return "22 0123456789abcdef 0 0 0 " + std::to_string(temporary.size()) + ":" + temporary + " " +
           std::to_string(target.size()) + ":" + target + "\n";
  };
  const std::string sequences = dir + "/zirk_sequences.fa";
  const std::string journal = "torve-client journal 2\n" +
                              entry(dir + "/.zirk_sequences.fa.tmp-AAAAAAAAAA", sequences) +
                              entry(dir + "/.hat3.tmp-BBBBBBBBBB", dir + "/hat3") + "end\n";
  struct Case {
    std::string what;
    std::string content;  // empty: a FIFO
    mode_t mode;
    std::string message;
  };
  const std::string name = dir + "/.zirk_sequences.fa.torve-journal";
  const std::string lead = "The journal " + name +
                           " of a run that was stopped while it moved its "
                           "output files into place ";
  const std::string damaged = lead +
                              "is damaged. Check its output files and the files kept "
                              "beside them (\".keep\"), then remove it.";
  const std::vector<Case> cases = {
      {"writable by others", journal, 0666,
       lead + "can be written by other users, so this run does not follow it. If that run is no "
              "longer wanted, remove it; or give this run other output files."},
      {"damaged", "torve-client journal 2\n12 x\nend\n", 0644, damaged},
      {"earlier form", replace_all(journal, "journal 2", "journal 1"), 0644, damaged},
      {"a file that is not a temporary",
       "torve-client journal 2\n" + entry(dir + "/notes.txt", sequences) + "end\n", 0644, damaged},
      {"named after another output",
       "torve-client journal 2\n" + entry(dir + "/.hat3.tmp-BBBBBBBBBB", dir + "/hat3") + "end\n",
       0644, damaged},
      {"a FIFO", "", 0644,
       lead + "is not a regular file, so this run does not follow it. Remove it (it is not a "
              "journal of this program); or give this run other output files."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(name);
    if (c.content.empty()) {
      ASSERT_EQ(mkfifo(name.c_str(), c.mode), 0);
    } else {
      write_file(name, c.content);
    }
    ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
    const auto before = directory_files(dir);
    RunResult r =
        run_client({"-url", standin.base_url, "-templates", "templates.txt"}, dir, {}, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "----\n" + c.message + "\n");
    EXPECT_EQ(read_request_log(logs.file("requests.log")).size(), 0u);
    EXPECT_TRUE(directory_files(dir) == before);
    EXPECT_EQ(read_file(run.dir.file("hat3")), user_file);
  }
}

// The run that finishes or undoes the moves of a stopped run is itself killed
// at each of its steps, or the power lost there: the run after it still
// leaves a whole set. The moves are left half done three ways: by a kill
// between the first and second move (they are finished), by a kill after
// every move (the kept files are removed), and by a third move and a
// put-back that fail (they are undone).
TEST(SoundRuns, RunKilledWhileItSettlesAStoppedRunsMovesLeavesAWholeSet) {
  Standin standin({"--data", Tiny});
  const std::vector<std::string> args = {"-templates", "templates.txt"};
  const std::vector<std::string> settling = {"-i", "missing.fa"};
  RunDir reference;
  ASSERT_EQ(run_here(standin, reference.dir.path, {"-templates", "two.txt"}).status, 0);
  const auto earlier = output_set(reference.dir.path);
  ASSERT_EQ(run_here(standin, reference.dir.path, args).status, 0);
  const auto fresh = output_set(reference.dir.path);
  const std::vector<FileStep> steps = steps_of_run(standin, args, earlier);
  const std::vector<size_t> moves = move_steps(steps);
  ASSERT_EQ(moves.size(), 4u);
  size_t after_moves = moves.back();
  while (after_moves < steps.size() &&
         steps[after_moves].line().find(".keep") == std::string::npos) {
    ++after_moves;
  }
  ASSERT_LT(after_moves, steps.size());
  struct Case {
    std::string name;
    size_t crash;              ///< the step the run is killed at, or 0
    std::vector<size_t> fail;  ///< the steps that fail
  };
  const std::vector<Case> cases = {
      {"killed between the first and second move", moves[1], {}},
      {"killed after every move", after_moves + 1, {}},
      {"third move and first put-back failed", 0, {moves[2], moves[2] + 1}},
  };
  // A folder with the earlier set whose moves `c` left half done.
  auto prepared = [&](const Case& c, std::unique_ptr<RunDir>& run) {
    run = std::make_unique<RunDir>();
    for (const auto& [name, content] : earlier) write_file(run->dir.file(name), content);
    if (c.crash) return crashed_run(standin, run->dir.path, args, c.crash);
    FaultEnv env;
    for (const size_t step : c.fail) env.fail_step(step);
    const bool failed = run_here(standin, run->dir.path, args, env).status == 1;
    EXPECT_TRUE(env.fired());
    return failed && env.fired();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settling run's own steps.
    std::unique_ptr<RunDir> run;
    ASSERT_TRUE(prepared(c, run));
    FaultEnv traced;
    ASSERT_EQ(run_here(standin, run->dir.path, settling, traced).status, 1);
    const std::vector<FileStep> settle_steps = traced.steps();
    ASSERT_GE(settle_steps.size(), 2u);
    for (const bool power_loss : {false, true}) {
      for (size_t k = 1; k <= settle_steps.size(); ++k) {
        SCOPED_TRACE(std::string(power_loss ? "power lost as the settling run was at "
                                            : "settling run killed at ") +
                     settle_steps[k - 1].line());
        ASSERT_TRUE(prepared(c, run));
        ASSERT_TRUE(crashed_run(standin, run->dir.path, settling, k, power_loss));
        RunResult next = run_here(standin, run->dir.path, settling);
        EXPECT_EQ(next.status, 1) << next.err;
        const auto settled = output_set(run->dir.path);
        EXPECT_TRUE(settled == earlier || settled == fresh) << "a mixed set stayed";
        EXPECT_EQ(litter(run->dir.path), "");
      }
    }
  }
}

namespace {

/// The number of the first step after step `after` whose line contains
/// `piece`, or 0.
size_t first_step_after(const std::vector<FileStep>& steps, size_t after,
                        const std::string& piece) {
  for (size_t k = after; k < steps.size(); ++k) {
    if (steps[k].line().find(piece) != std::string::npos) return k + 1;
  }
  return 0;
}

/// Replaces the file at `path` by a copy of itself (a new inode), as editors
/// and `cp` + `mv` do.
void replace_by_copy(const std::string& path) {
  std::filesystem::copy_file(path, path + ".copy");
  std::filesystem::rename(path + ".copy", path);
}

}  // namespace

// A run killed while it moved its outputs into place, and then the user
// changed one of them. The next run (one that fails at once) acts only on
// files it can prove to be that run's, by their contents: once every move
// was done it only removes the kept earlier files, whatever was done to the
// outputs since; between moves it finishes them when every file is as that
// run left it (a file replaced by a copy of itself still is), undoes them when
// a file not yet moved was edited (the edit stays), and stops without touching
// anything when a moved file was changed, naming the files and what to do.
TEST(SoundRuns, RecoveryTouchesOnlyFilesItCanProve) {
  Standin standin({"--data", Tiny});
  const std::vector<std::string> args = {"-templates", "templates.txt"};
  RunDir reference;
  ASSERT_EQ(run_here(standin, reference.dir.path, {"-templates", "two.txt"}).status, 0);
  const auto earlier = output_set(reference.dir.path);
  ASSERT_EQ(run_here(standin, reference.dir.path, args).status, 0);
  const auto fresh = output_set(reference.dir.path);
  const std::vector<FileStep> steps = steps_of_run(standin, args, earlier);
  const std::vector<size_t> moves = move_steps(steps);
  ASSERT_EQ(moves.size(), 4u);
  // Killed as the first kept earlier file is removed: every move is done.
  const size_t after_moves = first_step_after(steps, moves.back(), ".keep");
  ASSERT_GT(after_moves, moves.back());
  const std::string edit = ">edited by the user\nMKV\n";
  auto with = [](std::map<std::string, std::string> set, const std::string& name,
                 const std::string& content) {
    set[name] = content;
    return set;
  };
  struct Case {
    std::string name;
    size_t kill;
    std::string changed;                         ///< the output the user changes after the kill
    bool copy;                                   ///< replaced by a copy of itself, else edited
    std::map<std::string, std::string> settled;  ///< empty: nothing is touched
    std::string said;
  };
  const std::vector<Case> cases = {
      {"after every move, a file edited", after_moves, "zirk_sequences.fa", false,
       with(fresh, "zirk_sequences.fa", edit),
       std::string(Settled) + "; it had moved them all, so only the earlier files it kept aside "
                              "were removed now"},
      {"between moves, the moved file replaced by a copy", moves[1], "zirk_sequences.fa", true,
       fresh, std::string(Settled) + "; its moves were finished"},
      {"between moves, a file not moved yet replaced by a copy", moves[1], "hat3", true, fresh,
       std::string(Settled) + "; its moves were finished"},
      {"between moves, a file not moved yet edited", moves[1], "hat3", false,
       with(earlier, "hat3", edit),
       std::string(Settled) + "; its moves could not be finished (some of its outputs were "
                              "changed since) and were undone"},
      {"between moves, the moved file edited",
       moves[1],
       "zirk_sequences.fa",
       false,
       {},
       "----\nA run was stopped while it moved its output files into place, and "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir run;
    for (const auto& [name, content] : earlier) write_file(run.dir.file(name), content);
    ASSERT_TRUE(crashed_run(standin, run.dir.path, args, c.kill));
    if (c.copy) {
      replace_by_copy(run.dir.file(c.changed));
    } else {
      write_file(run.dir.file(c.changed), edit);
    }
    const auto before = directory_files(run.dir.path);
    RunResult next = run_here(standin, run.dir.path, {"-i", "missing.fa"});
    EXPECT_EQ(next.status, 1);
    EXPECT_NE(next.err.find(c.said), std::string::npos) << next.err;
    if (c.settled.empty()) {
      EXPECT_TRUE(directory_files(run.dir.path) == before) << "a file was touched";
      EXPECT_NE(next.err.find(run.dir.path + "/zirk_sequences.fa hold"), std::string::npos)
          << next.err;
      EXPECT_NE(next.err.find("Put the files you want at "), std::string::npos) << next.err;
      // It stays so until the user acts.
      EXPECT_EQ(run_here(standin, run.dir.path, {"-i", "missing.fa"}).err, next.err);
      continue;
    }
    EXPECT_TRUE(output_set(run.dir.path) == c.settled);
    if (c.settled == fresh || c.changed == "zirk_sequences.fa") {
      EXPECT_EQ(litter(run.dir.path), "");
    } else {
      // The kept copy of the edited file stays, and is named.
      EXPECT_NE(next.err.find("/hat3 (its earlier file is kept as "), std::string::npos)
          << next.err;
    }
  }
}

namespace {

/// An ext4 file system in an image attached to two loop devices, mounted
/// through the first; `remount` mounts it through the second, which gives the
/// same files another device number, as a reboot can. Needs root and loop
/// devices (`available` tells why not).
struct LoopMount {
  TempDir dir;
  std::string image = dir.file("fs.img");
  std::string mount_point = dir.file("mnt");
  std::vector<std::string> devices;
  bool mounted = false;
  std::string why_not;

  LoopMount() {
    if (geteuid() != 0) {
      why_not = "not root";
      return;
    }
    std::filesystem::create_directory(mount_point);
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 16 << 20);
    if (!step("/usr/sbin/mkfs.ext4", {"-q", "-F", image})) return;
    for (int k = 0; k < 2; ++k) {
      RunResult r = run_program("/usr/sbin/losetup", {"-f", "--show", image}, "", {}, 30);
      if (r.status != 0) {
        why_not = "losetup: " + r.err;
        return;
      }
      devices.push_back(r.out.substr(0, r.out.find('\n')));
    }
    mounted = step("/usr/bin/mount", {devices[0], mount_point});
  }
  bool step(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = run_program(program, args, "", {}, 30);
    if (r.status != 0) why_not = program + ": " + r.err;
    return r.status == 0;
  }
  bool remount() {
    mounted = !step("/usr/bin/umount", {mount_point});
    if (mounted) return false;
    mounted = step("/usr/bin/mount", {devices[1], mount_point});
    return mounted;
  }
  ~LoopMount() {
    if (mounted) run_program("/usr/bin/umount", {mount_point}, "", {}, 30);
    for (const std::string& device : devices)
      run_program("/usr/sbin/losetup", {"-d", device}, "", {}, 30);
  }
};

dev_t device_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

// Killed between two moves, then the file system comes back under another
// device number: the next run still knows the moved file by its content and
// finishes the moves, leaving the whole new set (taking the moved file for
// gone, by its device and inode, would leave a mixed set).
TEST(SoundRuns, RecoveryAfterTheDeviceNumberChanged) {
  LoopMount loop;
  if (!loop.mounted) GTEST_SKIP() << "no loop device to mount a file system on: " << loop.why_not;
  Standin standin({"--data", Tiny});
  RunDir reference;
  const std::vector<std::string> args = {"-templates", "templates.txt"};
  ASSERT_EQ(run_here(standin, reference.dir.path, {"-templates", "two.txt"}).status, 0);
  const auto earlier = output_set(reference.dir.path);
  ASSERT_EQ(run_here(standin, reference.dir.path, args).status, 0);
  const auto fresh = output_set(reference.dir.path);
  const std::vector<size_t> moves = move_steps(steps_of_run(standin, args, earlier));
  ASSERT_EQ(moves.size(), 4u);
  const std::string dir = loop.mount_point + "/run";
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(reference.dir.file("templates.txt"), dir + "/templates.txt");
  for (const auto& [name, content] : earlier) write_file(dir + "/" + name, content);
  ASSERT_TRUE(crashed_run(standin, dir, args, moves[1]));
  const dev_t first = device_of(dir);
  ASSERT_TRUE(loop.remount()) << loop.why_not;
  ASSERT_NE(device_of(dir), first);
  RunResult next = run_here(standin, dir, {"-i", "missing.fa"});
  EXPECT_EQ(next.status, 1);
  EXPECT_NE(next.err.find(std::string(Settled) + "; its moves were finished"), std::string::npos)
      << next.err;
  EXPECT_TRUE(output_set(dir) == fresh);
  EXPECT_EQ(litter(dir), "");
}

namespace {

/// Runs `script` with /bin/sh as the user nobody in `cwd`; false when the test
/// cannot (not root, or no setpriv).
bool as_nobody(const std::string& script, const std::string& cwd) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
  return run_program("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script},
                     cwd, {}, 30)
             .status == 0;
}

std::string pointer_line(const std::string& journal) {
  return "journal " + std::to_string(journal.size()) + ":" + journal + "\n";
}

}  // namespace

// A shared folder (sticky, writable by all) where another user planted files
// for the user's run: nothing of theirs is followed. A lock file of theirs
// (naming a FIFO as the journal, which could hang the run for good, or a
// file of the user's, which the run would tell the user to remove) and a
// journal of theirs are refused, naming the owner; their symbolic link at an
// output (followed, it would make the run replace the file it points to) is
// refused, saying why. The user's own lock naming a FIFO as the journal ends
// the run at once too, and one naming a file that is not a journal is not
// followed. No case sends a request or changes a file.
TEST(SoundRuns, NothingOfAStrangersIsTrustedInASharedFolder) {
  {
    TempDir probe;
    ASSERT_EQ(chmod(probe.path.c_str(), 01777), 0);
    if (!as_nobody("true", probe.path)) GTEST_SKIP() << "needs root and setpriv to act as nobody";
  }
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  TempDir home;
  const std::string victim = home.file("notes.txt");
  const std::string notes = "the user's notes\n";
  const std::string nobody_lock =
      "The lock file %/.hat3.torve-lock of ./hat3 belongs to user \"nobody\" (uid 65534), not to "
      "you, so this run does not use it: it names files that a run removes, and no run writes "
      "./hat3 without its own lock. If no run of theirs is writing there, they or an "
      "administrator can remove it; or give this run other output files.";
  struct Case {
    std::string name;
    std::string planted_by_nobody;  ///< a shell script run in the folder as nobody
    std::string planted_by_user;    ///< a lock file's content written by the user ("" none)
    std::string message;            ///< with % for the folder; empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"a stranger's lock naming a FIFO",
       "mkfifo .x.torve-journal && printf 'journal %s\\n' "
       "\"$(printf %s \"$PWD/.x.torve-journal\" | wc -c):$PWD/.x.torve-journal\" > "
       ".hat3.torve-lock && chmod 666 .hat3.torve-lock",
       "", nobody_lock},
      {"a stranger's lock naming the user's file",
       "printf 'journal " + std::to_string(victim.size()) + ":" + victim +
           "\\n' > .hat3.torve-lock",
       "", nobody_lock},
      {"a stranger's journal", "printf 'torve-client journal 2\\n' > .hat3.torve-journal", "",
       "The journal %/.hat3.torve-journal of a run that was stopped while it moved its output "
       "files into place belongs to user \"nobody\" (uid 65534), not to you, so this run does not "
       "follow it. If that run is no longer wanted, its owner or an administrator can remove it; "
       "or give this run other output files."},
      {"a stranger's symlink at an output", "ln -s " + victim + " hat3", "",
       "Option -hat3 names ./hat3, which is a symbolic link of user \"nobody\" (uid 65534) in a "
       "shared folder with the sticky bit, so it is not followed: a link there may have been "
       "planted to make this run write over a file of yours (the kernel refuses such links too "
       "where it protects symlinks: one in a sticky folder that others can write is followed "
       "only by its owner or the folder's owner). Remove the link, or give another path."},
      {"the user's lock naming a FIFO", "mkfifo .x.torve-journal", "%/.x.torve-journal",
       "The journal %/.x.torve-journal of a run that was stopped while it moved its output files "
       "into place is not a regular file, so this run does not follow it. Remove it (it is not a "
       "journal of this program); or give this run other output files."},
      {"the user's lock naming a file that is no journal", "true", victim, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, notes);
    RunDir shared;
    ASSERT_EQ(chmod(shared.dir.path.c_str(), 01777), 0);
    ASSERT_TRUE(as_nobody(c.planted_by_nobody, shared.dir.path));
    if (!c.planted_by_user.empty()) {
      write_file(shared.dir.file(".hat3.torve-lock"),
                 pointer_line(replace_all(c.planted_by_user, "%", shared.dir.path)));
    }
    std::filesystem::remove(logs.file("requests.log"));
    auto before = directory_files(shared.dir.path);
    // The user's own lock goes at the end of the run, as every lock does.
    if (!c.planted_by_user.empty()) before.erase(".hat3.torve-lock");
    RunResult r = run_client({"-url", standin.base_url, "-templates", "templates.txt"},
                             shared.dir.path, {}, 60);
    EXPECT_EQ(read_file(victim), notes);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "----\n" + replace_all(c.message, "%", shared.dir.path) + "\n");
    EXPECT_FALSE(file_exists(logs.file("requests.log")));
    EXPECT_TRUE(directory_files(shared.dir.path) == before);
  }
}

// An output path that names a lock, journal, temporary or kept file of the
// run's own outputs is refused at once (taken for the run's own, it would be
// removed, and the run end with status 0 and no listing); a name that only
// resembles one runs.
TEST(SoundRuns, BookkeepingNamesAreTheRunsAlone) {
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  const std::string tail =
      "; that name is the run's own, and the run removes or replaces it. "
      "Give another path.";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the run goes on
  };
  const std::vector<Case> cases = {
      {{"-alignments", ".hat3.torve-lock"},
       "Option -alignments names the lock file that the run keeps beside ./hat3: .hat3.torve-lock"},
      {{"-alignments", ".zirk_sequences.fa.torve-journal"},
       "Option -alignments names the journal that the run keeps beside ./zirk_sequences.fa: "
       ".zirk_sequences.fa.torve-journal"},
      {{"-sequences", ".hat3.tmp-backup"},
       "Option -sequences names a temporary file that the run keeps beside ./hat3: "
       ".hat3.tmp-backup"},
      {{"-hat3", "out.hat3", "-alignments", "./.out.hat3.tmp-AAAAAAAAAA.keep"},
       "Option -alignments names a temporary file that the run keeps beside out.hat3: "
       "./.out.hat3.tmp-AAAAAAAAAA.keep"},
      {{"-alignments", ".hat3.notes"}, ""},
      {{"-alignments", ".other.torve-lock"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunDir run;
    std::vector<std::string> args = {"-templates", "templates.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::filesystem::remove(logs.file("requests.log"));
    RunResult r = run.run(standin, args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(read_file(run.dir.file(c.args.back())), "");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner);
    EXPECT_EQ(r.err, "----\n" + c.message + tail + "\n");
    EXPECT_FALSE(file_exists(logs.file("requests.log")));
  }
}

// Where the file system has no hard links, the earlier files are kept as
// copies, each written to the disk before the first move (a power loss
// could otherwise leave an undo an incomplete earlier file), with the
// earlier file's times. A run killed between moves is then finished, or
// undone from the copies when a file not moved yet was edited since.
TEST(SoundRuns, CopiesKeptWhereLinksFailAreOnTheDiskBeforeTheMoves) {
  Standin standin({"--data", Tiny});
  const std::vector<std::string> args = {"-templates", "templates.txt"};
  RunDir reference;
  ASSERT_EQ(run_here(standin, reference.dir.path, {"-templates", "two.txt"}).status, 0);
  const auto earlier = output_set(reference.dir.path);
  ASSERT_EQ(run_here(standin, reference.dir.path, args).status, 0);
  const auto fresh = output_set(reference.dir.path);
  RunDir traced;
  for (const auto& [name, content] : earlier) write_file(traced.dir.file(name), content);
  FaultEnv no_links;
  no_links.refuse_links();
  ASSERT_EQ(run_here(standin, traced.dir.path, args, no_links).status, 0);
  EXPECT_TRUE(output_set(traced.dir.path) == fresh);
  EXPECT_EQ(litter(traced.dir.path), "");
  const std::vector<FileStep> steps = no_links.steps();
  const std::vector<size_t> moves = move_steps(steps);
  ASSERT_EQ(moves.size(), 4u);
  size_t refused = 0, synced_copies = 0;
  for (size_t k = 0; k + 1 < moves[0]; ++k) {
    const std::string& path = steps[k].path;
    refused += steps[k].op == "link";
    synced_copies +=
        steps[k].op == "fsync" && path.size() > 5 && path.compare(path.size() - 5, 5, ".keep") == 0;
  }
  EXPECT_EQ(refused, 4u);        // each earlier file was to be kept by a link
  EXPECT_EQ(synced_copies, 4u);  // the three outputs and the run record

  const std::string edit = ">edited by the user\nMKV\n";
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "hat3 edited after the kill" : "nothing changed after the kill");
    RunDir run;
    for (const auto& [name, content] : earlier) write_file(run.dir.file(name), content);
    ASSERT_TRUE(crashed_run(standin, run.dir.path, args, moves[1], false, false));
    if (edited) write_file(run.dir.file("hat3"), edit);
    FaultEnv still_no_links;
    still_no_links.refuse_links();
    RunResult next = run_here(standin, run.dir.path, {"-i", "missing.fa"}, still_no_links);
    EXPECT_EQ(next.status, 1);
    auto expected = edited ? earlier : fresh;
    if (edited) expected["hat3"] = edit;
    EXPECT_TRUE(output_set(run.dir.path) == expected) << next.err;
    EXPECT_NE(next.err.find(Settled), std::string::npos) << next.err;
  }
}
