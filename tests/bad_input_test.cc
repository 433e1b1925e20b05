// SPDX-License-Identifier: MIT
// Bad local input through the built program: input paths that cannot be read,
// FASTA files of any content and size, sequence counts at the limit, template
// list errors, and output paths that cannot be written. Every case ends with
// its stated outcome: a complete run, or status 1 with "----" and a message
// naming what went wrong, never a crash or a hang.
//
// The tests run as root in CI, where file modes do not stop reading or
// writing. Permission cases therefore run the client as the user "nobody"
// through setpriv(1) when the test runs as root (and are skipped when setpriv
// is missing); the other unwritable places are a path under a regular file
// (not a directory), and /dev/full (every write fails).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fasta.h"
#include "fault_fixtures.h"
#include "no_requests.h"
#include "run_dir.h"
#include "test_util.h"

using namespace torve_test;

namespace {

/// status 1, and standard error ends with exactly "----" and `message`.
void expect_failure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string tail = "----\n" + message + "\n";
  EXPECT_TRUE(r.err.size() >= tail.size() &&
              r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
      << "standard error:\n"
      << r.err << "expected to end with:\n"
      << tail;
  EXPECT_EQ(r.out.find("Ready to run TORVE:"), std::string::npos);
}

std::string records_text(const std::vector<torve::FASTASequence>& records) {
  std::string text;
  for (const auto& r : records) text += ">" + r.Label + "\n" + r.Sequence + "\n";
  return text;
}

std::string setpriv_path() {
  return access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv" : "";
}

/// Runs the client as "nobody" when the test runs as root, else as is.
RunResult run_unprivileged(const std::vector<std::string>& args, const std::string& cwd) {
  if (geteuid() != 0) return run_client(args, cwd, {}, 60);
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : client_command(args)) all.push_back(a);
  return run_program(setpriv_path(), all, cwd, {}, 60);
}

const char* const TooMany = "Number of sequences greater than sequence limit of 750.";

}  // namespace

// ---------------------------------------------------------------------------
// Input paths.

TEST(BadInput, InputPathsThatCannotBeRead) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  mkdir(dir.file("folder").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-i", dir.file("missing.fa")},
       "open " + dir.file("missing.fa") + ": No such file or directory"},
      {{"-i", dir.file("folder")}, "read " + dir.file("folder") + ": Is a directory"},
      {{"-i", dir.file("file/x.fa")}, "open " + dir.file("file/x.fa") + ": Not a directory"},
      // A read that fails at its first byte.
      {{"-i", "/proc/self/mem"}, "read /proc/self/mem: Input/output error"},
      {{"-templates", dir.file("missing.txt")},
       "open " + dir.file("missing.txt") + ": No such file or directory"},
      {{"-templates", dir.file("folder")}, "read " + dir.file("folder") + ": Is a directory"},
  };
  // The service is never reached: the input is read first.
  const NoRequestPort nowhere;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TempDir out;
    RunResult r = run_with_outputs(nowhere.base_url(), out.path, c.args);
    expect_failure(r, c.message);
    EXPECT_FALSE(file_exists(out.file("hat3")));
  }
}

TEST(BadInput, UnreadableInputAndUnwritableOutputDirectory) {
  if (geteuid() == 0 && setpriv_path().empty()) GTEST_SKIP() << "root without setpriv";
  TempDir dir;
  // Writable for the default outputs in the working directory, which are
  // checked before the input is read.
  chmod(dir.path.c_str(), 0777);
  write_file(dir.file("secret.fa"), ">q\nMKV\n");
  chmod(dir.file("secret.fa").c_str(), 0);
  write_file(dir.file("list.txt"), "c1||1||20\n");
  chmod(dir.file("list.txt").c_str(), 0644);
  mkdir(dir.file("ro").c_str(), 0555);
  RunResult r = run_unprivileged({"-i", dir.file("secret.fa")}, dir.path);
  expect_failure(r, "open " + dir.file("secret.fa") + ": Permission denied");

  Standin standin({"--data", tiny_dir()});
  r = run_unprivileged({"-url", standin.base_url, "-templates", dir.file("list.txt"), "-sequences",
                        dir.file("ro/s.fa")},
                       dir.path);
  expect_failure(r, "Option -sequences names a file in a folder that cannot be written: " +
                        dir.file("ro/s.fa") + ": Permission denied");
}

// ---------------------------------------------------------------------------
// FASTA content: any bytes are records; size is no limit; line ends do not matter.

TEST(BadInput, BinaryGarbageIsReadAsRecordsAndMergedAsRead) {
  TempDir dir;
  std::mt19937 random(7);
  std::string garbage(64 << 10, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  garbage += "\n>last\nMKV\n";
  write_file(dir.file("garbage.fa"), garbage);
  Standin standin({"--data", tiny_dir()});
  RunResult r = run_with_outputs(standin.base_url, dir.path, {"-i", dir.file("garbage.fa")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The merged file ends with the user's records exactly as the reader made them.
  const std::string mine = records_text(torve::parse_fasta_text(garbage));
  const std::string merged = read_file(dir.file("zirk_sequences.fa"));
  ASSERT_GE(merged.size(), mine.size());
  EXPECT_TRUE(merged.compare(merged.size() - mine.size(), mine.size(), mine) == 0);
}

// Input that is not what it seems (nucleotides, numbered lines with gaps, a
// header without sequence, a shared name, an empty file) is said on standard
// error, one line each, and the run goes on as before: status 0, the hand-off,
// the records merged exactly as read.
TEST(BadInput, InputThatIsNotWhatItSeemsIsSaidAndRunAsRead) {
  TempDir dir;
  const std::string odd =
      ">dna\nACGTTGCAACGTAGCTAGCTAGGATC\n>gb\n1 KVFGR-CELA..AMK 15\n>gone\n>gb\nMKVLAAGIVG*\n";
  write_file(dir.file("odd.fa"), odd);
  write_file(dir.file("empty.fa"), "");
  Standin standin({"--data", tiny_dir()});
  struct Case {
    const char* file;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"odd.fa",
       {": 1 of 3 sequences look like nucleotides", " record 2 \"gb\" holds 8",
        " record 3 \"gb\" holds 1", ": 1 header has no sequence and is left out",
        ": 1 name is shared by two or more sequences"}},
      {"empty.fa", {" holds no sequence"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir out;
    RunResult r =
        run_with_outputs(standin.base_url, out.path,
                         {"-i", dir.file(c.file), "-templates", tiny_dir() + "/templates.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Ready to run TORVE:"), std::string::npos);
    for (const std::string& line : c.said) {
      EXPECT_EQ(count_of(r.err, "torve_client: " + dir.file(c.file) + line), 1u) << r.err;
    }
    const std::string mine = records_text(torve::ParseFASTA(dir.file(c.file), torve::system_env()));
    const std::string merged = read_file(out.file("zirk_sequences.fa"));
    ASSERT_GE(merged.size(), mine.size());
    EXPECT_TRUE(merged.compare(merged.size() - mine.size(), mine.size(), mine) == 0);
  }
}

TEST(BadInput, TwentyMebibyteSequenceOnOneLine) {
  TempDir dir;
  std::string letters(20 << 20, 'A');
  for (size_t i = 0; i < letters.size(); i += 7) letters[i] = "CDEFGHIKLMNPQRSTVWY"[i % 19];
  write_file(dir.file("big.fa"), ">big\n" + letters + "\n");
  Standin standin({"--data", tiny_dir()});
  // With the template list no search is sent; the sequence goes to the merged file whole.
  RunResult r =
      run_with_outputs(standin.base_url, dir.path,
                       {"-i", dir.file("big.fa"), "-templates", tiny_dir() + "/templates.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string merged = read_file(dir.file("zirk_sequences.fa"));
  const std::string tail = ">big\n" + letters + "\n";
  ASSERT_GE(merged.size(), tail.size());
  EXPECT_TRUE(merged.compare(merged.size() - tail.size(), tail.size(), tail) == 0);
}

TEST(BadInput, CrlfFilesGiveTheSameRunAsLineFeeds) {
  TempDir dir;
  std::string fasta = read_file(tiny_dir() + "/queries.fa");
  std::string list = read_file(tiny_dir() + "/templates.txt");
  std::string fasta_crlf = fasta, list_crlf = list;
  fasta_crlf = replace_all(fasta_crlf, "\n", "\r\n");
  list_crlf = replace_all(list_crlf, "\n", "\r\n");
  write_file(dir.file("q.fa"), fasta_crlf);
  write_file(dir.file("t.txt"), list_crlf);
  Standin standin({"--data", tiny_dir()});
  for (const bool use_list : {false, true}) {
    SCOPED_TRACE(use_list ? "template list" : "FASTA");
    TempDir lf, crlf;
    std::vector<std::string> plain = {"-i", tiny_dir() + "/queries.fa"};
    std::vector<std::string> with_cr = {"-i", dir.file("q.fa")};
    if (use_list) {
      plain.insert(plain.end(), {"-templates", tiny_dir() + "/templates.txt"});
      with_cr.insert(with_cr.end(), {"-templates", dir.file("t.txt")});
    }
    RunResult a = run_with_outputs(standin.base_url, lf.path, plain);
    RunResult b = run_with_outputs(standin.base_url, crlf.path, with_cr);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    for (const char* name : {"hat3", "zirk_sequences.fa", "zirk_alignments"}) {
      EXPECT_EQ(read_file(crlf.file(name)), read_file(lf.file(name))) << name;
    }
  }
}

TEST(BadInput, NoneExactlyTheLimitAndOneTooMany) {
  TempDir dir;
  std::string records;
  for (int k = 0; k < 751; ++k) records += ">s" + std::to_string(k) + "\nMKVLATWCHW\n";
  const std::string last = ">s750\nMKVLATWCHW\n";
  write_file(dir.file("751.fa"), records);
  write_file(dir.file("750.fa"), records.substr(0, records.size() - last.size()));
  write_file(dir.file("0.fa"), "\n\n");

  Standin standin({"--data", tiny_dir(), "--log", dir.file("log")});
  {
    TempDir out;
    RunResult r = run_with_outputs(standin.base_url, out.path, {"-i", dir.file("0.fa")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Ready to run TORVE:"), std::string::npos);
    EXPECT_EQ(read_file(out.file("hat3")), "");
    EXPECT_EQ(read_file(out.file("zirk_sequences.fa")), "");
  }
  {
    TempDir out;
    RunResult r = run_with_outputs(standin.base_url, out.path, {"-i", dir.file("750.fa")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(read_file(out.file("zirk_sequences.fa")), ">s"), 750u);
  }
  const size_t requests = read_request_log(dir.file("log")).size();
  {
    TempDir out;
    RunResult r = run_with_outputs(standin.base_url, out.path, {"-i", dir.file("751.fa")});
    expect_failure(r, TooMany);
    EXPECT_NE(r.out.find("Querying from "), std::string::npos);
    EXPECT_FALSE(file_exists(out.file("hat3")));
    // Nothing was sent.
    EXPECT_EQ(read_request_log(dir.file("log")).size(), requests);
  }
}

// ---------------------------------------------------------------------------
// Template lists.

TEST(BadInput, TemplateListErrors) {
  struct Case {
    std::string list;
    std::string message;  ///< empty: the run completes
  };
  const std::vector<Case> cases = {
      {"c1||1||20\n\nc1||5\n", "Line 3 contains wrong number of fields."},
      {"\r\n  \t\r\nc1|1|20\r\n", "Line 3 contains wrong number of fields."},
      {"c1||1||20||\n", "Line 1 contains wrong number of fields."},
      {"c1\n", "Line 1 contains wrong number of fields."},
      {"c1||||1||20\n", "Line 1 contains wrong number of fields."},
      {"c1||x||20\n", "invalid integer \"x\": invalid syntax"},
      {"c1||1.5||20\n", "invalid integer \"1.5\": invalid syntax"},
      {"c1||||20\n", "invalid integer \"\": invalid syntax"},
      {"c1||1||\n", "invalid integer \"\": invalid syntax"},
      {"c1|| 1||20\n", "invalid integer \" 1\": invalid syntax"},
      {"c1||1 ||20\n", "invalid integer \"1 \": invalid syntax"},
      {"c1||--1||20\n", "invalid integer \"--1\": invalid syntax"},
      {"c1||1||99999999999999999999\n",
       "invalid integer \"99999999999999999999\": value out of range"},
      // Signs are part of a number; spaces around the whole line are not.
      {"  c1||+1||+20  \n", ""},
      // Ranges that do not lie within the chain (20 residues).
      {"c1||1||21\n",
       "Template c1||1||21 does not fit its chain: residues 1 to 21 were asked for, "
       "but chain c1 has 20 residues."},
      {"c1||0||5\n",
       "Template c1||0||5 does not fit its chain: residues 0 to 5 were asked for, "
       "but chain c1 has 20 residues."},
      {"c1||-3||5\n",
       "Template c1||-3||5 does not fit its chain: residues -3 to 5 were asked for, "
       "but chain c1 has 20 residues."},
      {"c1||9||4\n",
       "Template c1||9||4 does not fit its chain: residues 9 to 4 were asked for, "
       "but chain c1 has 20 residues."},
  };
  Standin standin({"--data", tiny_dir()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TempDir out;
    write_file(out.file("list.txt"), c.list);
    RunResult r =
        run_with_outputs(standin.base_url, out.path, {"-templates", out.file("list.txt")});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(
          read_file(out.file("zirk_alignments")).rfind("Query c1||1||20 Template c1||1||20\n", 0),
          0u);
    } else {
      expect_failure(r, c.message);
    }
  }
  // Without cutting, the range only chooses domains: a range beyond the chain
  // keeps the whole chain and the run completes.
  TempDir out;
  write_file(out.file("list.txt"), "c1||1||99\nc2||2||12\n");
  RunResult r = run_with_outputs(standin.base_url, out.path,
                                 {"-templates", out.file("list.txt"), "-slice=false"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(out.file("zirk_alignments")).find("QUERY           MKVLATWCHWGKPEDRNQYF\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Output paths.

// Output paths that cannot work are refused right after option parsing,
// before any request, with a message naming the option.
TEST(BadInput, OutputPathsThatCannotBeWritten) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  mkdir(dir.file("folder").c_str(), 0755);
  TempDir logs;
  Standin standin({"--data", tiny_dir(), "--log", logs.file("requests.log")});
  struct Case {
    std::string option;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"-hat3", "", "Option -hat3 is empty; it needs the path of a file"},
      {"-sequences", "", "Option -sequences is empty; it needs the path of a file"},
      {"-alignments", "", "Option -alignments is empty; it needs the path of a file"},
      {"-alignments", dir.file("folder"),
       "Option -alignments names a directory: " + dir.file("folder")},
      {"-hat3", dir.file("folder/"), "Option -hat3 names a directory: " + dir.file("folder/")},
      {"-hat3", dir.file("nowhere/hat3"),
       "Option -hat3 names a file in a folder that does not exist: " + dir.file("nowhere/hat3") +
           ": No such file or directory"},
      {"-sequences", dir.file("file/s.fa"),
       "Option -sequences names a path that cannot be used: " + dir.file("file/s.fa") +
           ": Not a directory"},
      {"-alignments", dir.file("file/a"),
       "Option -alignments names a path that cannot be used: " + dir.file("file/a") +
           ": Not a directory"},
      // The restraint file is read back and both are replaced, so a device is
      // refused before anything is sent.
      {"-hat3", "/dev/full",
       "Option -hat3 must name a regular file: /dev/full is not one (the file is read back and "
       "replaced at the end of the run)."},
      {"-sequences", "/dev/null",
       "Option -sequences must name a regular file: /dev/null is not one (the file is replaced at "
       "the end of the run)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.path);
    TempDir out;
    RunResult r = run_with_outputs(standin.base_url, out.path,
                                   {"-templates", tiny_dir() + "/templates.txt", c.option, c.path});
    expect_failure(r, c.message);
    EXPECT_TRUE(read_request_log(logs.file("requests.log")).empty()) << "a request was sent";
    EXPECT_TRUE(std::filesystem::is_empty(out.path));
  }
  // The listing may go to a device; there every write fails.
  TempDir out;
  expect_failure(
      run_with_outputs(standin.base_url, out.path,
                       {"-templates", tiny_dir() + "/templates.txt", "-alignments", "/dev/full"}),
      "write /dev/full: No space left on device");
}

TEST(BadInput, OutputPathsWithSpaces) {
  TempDir dir;
  mkdir(dir.file("out dir").c_str(), 0755);
  Standin standin({"--data", tiny_dir()});
  const std::string hat3 = dir.file("out dir/re straints");
  const std::string seqs = dir.file("out dir/se qs.fa");
  RunResult r =
      run_client({"-url", standin.base_url, "-templates", tiny_dir() + "/templates.txt", "-hat3",
                  hat3, "-sequences", seqs, "-alignments", dir.file("out dir/list ing")},
                 dir.path, {}, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  // Paths with spaces are quoted, so that the line can be pasted into a shell.
  EXPECT_NE(r.out.find("  torve --seedtable '" + hat3 + "' --localpair --maxiterate 100 '" + seqs +
                       "'\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(read_file(hat3), "");
  EXPECT_NE(read_file(seqs), "");
  EXPECT_NE(read_file(dir.file("out dir/list ing")), "");
}

// Two options naming one file are refused before anything is sent or written,
// also when the two paths are spelled differently.
TEST(BadInput, SameFileForTwoOutputsIsRefused) {
  Standin standin({"--data", tiny_dir()});
  TempDir out;
  mkdir(out.file("sub").c_str(), 0755);
  mkdir(out.file("sub/inner").c_str(), 0755);
  // "lnk/../same" is sub/same, as the kernel opens it: ".." leaves the link's
  // target, not the link.
  ASSERT_EQ(symlink("sub/inner", out.file("lnk").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-alignments", "same", "-hat3", "same"},
       "Options -hat3 and -alignments name the same file: same"},
      {{"-alignments", "sub/same", "-sequences", "lnk/../same"},
       "Options -sequences and -alignments name the same file: sub/same"},
      {{"-alignments", "same", "-sequences", "./sub/../same"},
       "Options -sequences and -alignments name the same file: same"},
      {{"-hat3", "same", "-sequences", out.file("same")},
       "Options -hat3 and -sequences name the same file: " + out.file("same")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-templates", tiny_dir() + "/templates.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_with_outputs(standin.base_url, out.path, args);
    expect_failure(r, c.message);
    EXPECT_FALSE(file_exists(out.file("same")));
    EXPECT_FALSE(file_exists(out.file("sub/same")));
  }
}

// An output that names an input is refused before anything is sent or
// written, whether by the same name, another spelling, a hard link or a
// symbolic link; the input stays as it was.
TEST(BadInput, OutputThatNamesAnInputIsRefused) {
  TempDir logs;
  Standin standin({"--data", tiny_dir(), "--log", logs.file("requests.log")});
  TempDir dir;
  const std::string queries = read_file(tiny_dir() + "/queries.fa");
  const std::string list = read_file(tiny_dir() + "/templates.txt");
  write_file(dir.file("in.fa"), queries);
  write_file(dir.file("t.txt"), list);
  mkdir(dir.file("sub").c_str(), 0755);
  ASSERT_EQ(link(dir.file("in.fa").c_str(), dir.file("hard.fa").c_str()), 0);
  ASSERT_EQ(symlink("in.fa", dir.file("soft.fa").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string tail = "; the run would overwrite its input with its output. Give ";
  const std::vector<Case> cases = {
      {{"-i", "in.fa", "-hat3", "in.fa"},
       "Options -i and -hat3 name the same file: in.fa" + tail + "-hat3 another path."},
      {{"-i", "in.fa", "-sequences", "in.fa"},
       "Options -i and -sequences name the same file: in.fa" + tail + "-sequences another path."},
      {{"-i", "in.fa", "-alignments", "./sub/../in.fa"},
       "Options -i and -alignments name the same file: in.fa and ./sub/../in.fa" + tail +
           "-alignments another path."},
      {{"-i", "in.fa", "-sequences", "hard.fa"},
       "Options -i and -sequences name the same file: in.fa and hard.fa" + tail +
           "-sequences another path."},
      {{"-i", "soft.fa", "-hat3", "hard.fa"},
       "Options -i and -hat3 name the same file: soft.fa and hard.fa" + tail +
           "-hat3 another path."},
      {{"-templates", "t.txt", "-alignments", "t.txt"},
       "Options -templates and -alignments name the same file: t.txt" + tail +
           "-alignments another path."},
      {{"-i", "in.fa", "-templates", "t.txt", "-hat3", dir.file("t.txt")},
       "Options -templates and -hat3 name the same file: t.txt and " + dir.file("t.txt") + tail +
           "-hat3 another path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    std::vector<std::string> args = {"-url", standin.base_url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_client(args, dir.path, {}, 60);
    expect_failure(r, c.message);
    EXPECT_TRUE(read_request_log(logs.file("requests.log")).empty()) << "a request was sent";
    EXPECT_EQ(read_file(dir.file("in.fa")), queries);
    EXPECT_EQ(read_file(dir.file("t.txt")), list);
  }
  // Reading a device is not harmed by writing it: -i /dev/null with the listing there runs.
  RunResult r = run_client({"-url", standin.base_url, "-i", "/dev/null", "-templates", "t.txt",
                            "-alignments", "/dev/null"},
                           dir.path, {}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
}
