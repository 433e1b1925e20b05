// SPDX-License-Identifier: MIT
// Runs that keep the user's files sound: a failed or interrupted run leaves
// the earlier files as they were, two runs never write one file at once, the
// hand-off line reads back in a shell, values that cannot make sense are
// refused at once, and the client tells on standard error what it did.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

using namespace torve_test;

namespace {

const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";
const std::vector<std::string> OutputNames = {"hat3", "zirk_alignments", "zirk_sequences.fa"};

/// Every file of a directory (names and contents), to see what a run changed.
std::map<std::string, std::string> directory_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = read_file(entry.path().string());
    }
  }
  return files;
}

/// A run directory with the tiny dataset's inputs and the lists the cases use.
struct RunDir {
  TempDir dir;
  RunDir() {
    std::filesystem::copy_file(Tiny + "/queries.fa", dir.file("queries.fa"));
    std::filesystem::copy_file(Tiny + "/templates.txt", dir.file("templates.txt"));
    write_file(dir.file("outside.txt"), "c1||1||20\nc2||3||15\n");
    write_file(dir.file("chain_error.txt"), "c5||1||3\n");
    write_file(dir.file("empty.txt"), "\n");
  }
  RunResult run(const Standin& standin, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-url", standin.base_url});
    return run_client(args, dir.path);
  }
};

/// Starts the client in `cwd` and waits until the stand-in logged by `log`
/// has taken its `count`th "stall:600": the run then waits in that request.
void start_until_stalled(std::unique_ptr<StartedProgram>& client, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& log, size_t count = 1,
                         int stdout_fd = -1) {
  client = std::make_unique<StartedProgram>(TORVE_CLIENT_PATH, args, cwd,
                                            std::vector<std::string>{}, stdout_fd);
  ASSERT_TRUE(wait_until([&] {
    return file_exists(log) && count_of(read_file(log), "\nACTION stall:600\n") >= count;
  })) << "the run never reached the stalled request";
}

/// Names of the temporary files and locks that a run leaves in `dir`.
std::string litter(const std::string& dir) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find("torve-lock") != std::string::npos) {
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
      {"broken alignment answer", {"--fault", "alignments: malformed-line"},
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
  Standin standin({"--data", Tiny, "--fault", "alignments: stall:600 stall:600", "--log",
                   logs.file("log")});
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
  Standin slow({"--data", Tiny, "--fault", "alignments: stall:600", "--log", logs.file("slow.log")});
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
      {"ftp://alice:s3cret@" + host + "/zirk/REST1.0/", scheme + "ftp://" + host + "/zirk/REST1.0/)"},
      {host + "/zirk/REST1.0/", scheme + host + "/zirk/REST1.0/)"},
      {"http://" + host + "/zirk/REST1.0/#/", query + "http://" + host + "/zirk/REST1.0/#/)" + appended},
      {"http://" + host + "/zirk/REST1.0/?x=/", query + "http://" + host + "/zirk/REST1.0/?x=/)" + appended},
      {"http://alice:s3cret@" + host + "/zirk/REST1.0/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RunDir run;
    auto requests = [&] {
      return file_exists(logs.file("requests.log")) ? read_request_log(logs.file("requests.log")).size()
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
    EXPECT_EQ(directory_files(run.dir.path).size(), 5u);  // the inputs alone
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
  StartedProgram client(TORVE_CLIENT_PATH, {"-url", standin.base_url, "-i", sample_dir() + "/queries.fa"},
                        dir.path, {}, -1, [] {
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
// outputs removes them once it holds their locks.
TEST(SoundRuns, TemporariesOfAKilledRunAreRemovedByTheNextRun) {
  TempDir logs;
  Standin stalling({"--data", Tiny, "--fault", "alignments: stall:600", "--log", logs.file("log")});
  Standin standin({"--data", Tiny});
  RunDir run;
  std::unique_ptr<StartedProgram> killed;
  start_until_stalled(killed, {"-url", stalling.base_url, "-templates", "templates.txt"},
                      run.dir.path, logs.file("log"));
  killed->signal(SIGKILL);
  ASSERT_EQ(killed->finish().status, 128 + SIGKILL);
  ASSERT_NE(litter(run.dir.path).find(".hat3.tmp-"), std::string::npos) << litter(run.dir.path);
  RunResult next = run.run(standin, {"-templates", "templates.txt"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(litter(run.dir.path), "");
  for (const std::string& name : OutputNames) EXPECT_TRUE(file_exists(run.dir.file(name))) << name;
}
