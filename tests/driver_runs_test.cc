// SPDX-License-Identifier: MIT
// Console behaviour of the built client before it talks to the service:
// banner, option complaints, the nothing-to-do and help paths, the sequence
// limit and failures on the input path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "no_requests.h"
#include "options.h"
#include "test_util.h"

using namespace torve_test;

namespace {

std::string fasta_with(int records) {
  std::string text;
  for (int k = 0; k < records; ++k) text += ">s" + std::to_string(k) + "\nACDE\n";
  return text;
}

const char* const NothingToDo =
    "Please submit a FASTA sequence file with -i or a template list with -templates.\n"
    "------------------\n";

}  // namespace

TEST(Console, WholeOutputOfShortRuns) {
  // Where a case names a service, it is one that no request may reach.
  const NoRequestPort nowhere;
  const std::string host = "127.0.0.1:" + std::to_string(nowhere.port());
  TempDir dir;
  write_file(dir.file("in.fa"), ">a\nACD\n");
  const std::string usage = "Usage of torve_client:\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string summary = golden_option_summary();
  const std::vector<Case> cases = {
      {{}, 0, std::string(Banner) + NothingToDo, summary},
      {{"-help"}, 0, std::string(Banner) + NothingToDo, summary},
      {{"-help", "-i", dir.file("in.fa")}, 0, Banner, summary},
      {{"--help", "-i=" + dir.file("in.fa")}, 0, Banner, summary},
      {{"-h"}, 2, Banner, usage + summary},
      {{"-nope"}, 2, Banner, "flag provided but not defined: -nope\n" + usage + summary},
      {{"-length", "five"},
       2,
       Banner,
       "invalid value \"five\" for flag -length: parse error\n" + usage + summary},
      {{"-alpha"}, 2, Banner, "flag needs an argument: -alpha\n" + usage + summary},
      {{"-length=99999999999999999999"},
       2,
       Banner,
       "invalid value \"99999999999999999999\" for flag -length: value out of range\n" + usage +
           summary},
      {{"-alpha", "1e999"},
       2,
       Banner,
       "invalid value \"1e999\" for flag -alpha: value out of range\n" + usage + summary},
      {{"-slice=maybe"},
       2,
       Banner,
       "invalid boolean value \"maybe\" for -slice: parse error\n" + usage + summary},
      // "-slice false" stops the parser at "false": -i is never read, and the
      // client says so.
      {{"-slice", "false", "-i", dir.file("in.fa")},
       0,
       std::string(Banner) + NothingToDo,
       "torve_client: options end at \"false\", which is not an option: it and the 2 words after "
       "it were ignored (an on/off option is switched off with -name=false)\n" +
           summary},
      // A positional argument first: no option is read at all.
      {{dir.file("in.fa"), "-i", dir.file("in.fa")},
       0,
       std::string(Banner) + NothingToDo,
       "torve_client: options end at \"" + dir.file("in.fa") +
           "\", which is not an option: it and the 2 words after it were ignored (an on/off "
           "option is switched off with -name=false)\n" +
           summary},
      // The word is the user's but it reaches the terminal escaped like all
      // outside text: an escape sequence in it is shown, never acted on.
      {{"x\x1b[2J\"y"},
       0,
       std::string(Banner) + NothingToDo,
       "torve_client: options end at \"x\\x1b[2J\\\"y\", which is not an option: it was ignored "
       "(an on/off option is switched off with -name=false)\n" +
           summary},
      {{"--", "-i", dir.file("in.fa")}, 0, std::string(Banner) + NothingToDo, summary},
      {{"-i", dir.file("missing.fa")},
       1,
       std::string(Banner) + "Querying from " + torve::DefaultServiceURL + "\n",
       "----\nopen " + dir.file("missing.fa") + ": No such file or directory\n"},
      // User name and password are left out, also a user name alone (a token).
      {{"-url", "http://reader:s3cret@" + host + "/", "-i", dir.file("missing.fa")},
       1,
       std::string(Banner) + "Querying from http://" + host + "/\n",
       "----\nopen " + dir.file("missing.fa") + ": No such file or directory\n"},
      {{"-url", "http://tok3nSECRET@" + host + "/", "-i", dir.file("missing.fa")},
       1,
       std::string(Banner) + "Querying from http://" + host + "/\n",
       "----\nopen " + dir.file("missing.fa") + ": No such file or directory\n"},
      {{"-url", "http://reader:s3/cret@" + host + "/", "-i", dir.file("missing.fa")},
       1,
       std::string(Banner) + "Querying from http://***\n",
       "----\nopen " + dir.file("missing.fa") + ": No such file or directory\n"},
      {{"-i", dir.path},
       1,
       std::string(Banner) + "Querying from " + torve::DefaultServiceURL + "\n",
       "----\nread " + dir.path + ": Is a directory\n"},
      {{"-lookaround", "-1", "-i", dir.file("in.fa")},
       1,
       Banner,
       "----\nOption -lookaround must not be negative (got -1).\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunResult r = run_client(c.args, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Console, SequenceLimit) {
  const NoRequestPort nowhere;
  TempDir dir;
  write_file(dir.file("751.fa"), fasta_with(751));
  RunResult r = run_client({"-url", nowhere.url(), "-i", dir.file("751.fa")}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(Banner) + "Querying from " + nowhere.url() + "\n");
  EXPECT_EQ(r.err, "----\nNumber of sequences greater than sequence limit of 750.\n");
  EXPECT_FALSE(file_exists(dir.file("hat3")));
}
