// Console behaviour of the client before it talks to the service: banner,
// option parsing, the option summary, the nothing-to-do and help paths, the
// sequence limit and the failure path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"
#include "service.h"
#include "test_util.h"

using namespace torve_test;

namespace {

std::string golden_summary() {
  std::string text = read_file(std::string(TORVE_TEST_DATA) + "/option_summary.txt");
  const std::string placeholder = "https://zirk.example.org/zirk/REST1.0/";
  text.replace(text.find(placeholder), placeholder.size(), torve::DefaultServiceURL);
  return text;
}

std::string fasta_with(int records) {
  std::string text;
  for (int k = 0; k < records; ++k) text += ">s" + std::to_string(k) + "\nACDE\n";
  return text;
}

const char* const NothingToDo =
    "Please submit a FASTA sequence file with -i or a template list with -templates.\n"
    "------------------\n";

}  // namespace

TEST(OptionSummary, MatchesGoldenText) { EXPECT_EQ(torve::option_summary(), golden_summary()); }

TEST(Console, WholeOutputOfShortRuns) {
  TempDir dir;
  write_file(dir.file("in.fa"), ">a\nACD\n");
  const std::string usage = "Usage of torve_client:\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string summary = golden_summary();
  const std::vector<Case> cases = {
      {{}, 0, std::string(Banner) + NothingToDo, summary},
      {{"-help"}, 0, std::string(Banner) + NothingToDo, summary},
      {{"-help", "-i", dir.file("in.fa")}, 0, Banner, summary},
      {{"--help", "-i=" + dir.file("in.fa")}, 0, Banner, summary},
      {{"-h"}, 2, Banner, usage + summary},
      {{"-nope"}, 2, Banner, "flag provided but not defined: -nope\n" + usage + summary},
      {{"-length", "five"}, 2, Banner,
       "invalid value \"five\" for flag -length: parse error\n" + usage + summary},
      {{"-alpha"}, 2, Banner, "flag needs an argument: -alpha\n" + usage + summary},
      {{"-length=99999999999999999999"}, 2, Banner,
       "invalid value \"99999999999999999999\" for flag -length: value out of range\n" + usage +
           summary},
      {{"-alpha", "1e999"}, 2, Banner,
       "invalid value \"1e999\" for flag -alpha: value out of range\n" + usage + summary},
      {{"-slice=maybe"}, 2, Banner,
       "invalid boolean value \"maybe\" for -slice: parse error\n" + usage + summary},
      // "-slice false" stops the parser at "false": -i is never read.
      {{"-slice", "false", "-i", dir.file("in.fa")}, 0, std::string(Banner) + NothingToDo,
       summary},
      // A positional argument first: no option is read at all.
      {{dir.file("in.fa"), "-i", dir.file("in.fa")}, 0, std::string(Banner) + NothingToDo,
       summary},
      {{"--", "-i", dir.file("in.fa")}, 0, std::string(Banner) + NothingToDo, summary},
      {{"-i", dir.file("missing.fa")}, 1,
       std::string(Banner) + "Querying from " + torve::DefaultServiceURL + "\n",
       "----\nopen " + dir.file("missing.fa") + ": No such file or directory\n"},
      {{"-i", dir.path}, 1,
       std::string(Banner) + "Querying from " + torve::DefaultServiceURL + "\n",
       "----\nread " + dir.path + ": Is a directory\n"},
      {{"-lookaround", "-1", "-i", dir.file("in.fa")}, 1, Banner,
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
  TempDir dir;
  write_file(dir.file("751.fa"), fasta_with(751));
  RunResult r = run_client({"-url", "http://127.0.0.1:9/", "-i", dir.file("751.fa")}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(Banner) + "Querying from http://127.0.0.1:9/\n");
  EXPECT_EQ(r.err, "----\nNumber of sequences greater than sequence limit of 750.\n");
  EXPECT_FALSE(file_exists(dir.file("hat3")));
}

TEST(Options, ValuesAndDefaults) {
  using torve::parse_options;
  auto p = parse_options({"-alpha=0.5", "-length", "0x10", "--threshold", "2.5", "-slice=false",
                          "-structure-only", "-url", "http://h/", "-filter", "1e1", "rest",
                          "-alpha", "9"});
  ASSERT_EQ(p.exit_status, -1);
  EXPECT_EQ(p.settings.blosum_alpha, 0.5);
  EXPECT_EQ(p.settings.minimum_segment_length, 16);
  EXPECT_EQ(p.settings.equivalence_threshold, 2.5);
  EXPECT_FALSE(p.settings.slice);
  EXPECT_TRUE(p.settings.structure_only);
  EXPECT_EQ(p.settings.zirk_url, "http://h/");
  EXPECT_EQ(p.settings.filter, 10.0);

  torve::Settings d = parse_options({}).settings;
  EXPECT_TRUE(d.slice);
  EXPECT_EQ(d.filter, 22.5);
  EXPECT_EQ(d.minimum_segment_length, 5);
  EXPECT_EQ(d.hat3_output_path, "./hat3");
  EXPECT_EQ(d.zirk_url, torve::DefaultServiceURL);
  for (const char* bad : {"-length=1.5", "-length=", "-alpha=x", "-lookaround=99999999999999999999",
                          "---x", "-=1"}) {
    EXPECT_EQ(parse_options({bad}).exit_status, 2) << bad;
  }
}

TEST(PrintedForm, RecordsListsAndTexts) {
  torve::RESTSearch search{3, "No hits", "", 0, 0};
  EXPECT_EQ(torve::printed(search), "{3 No hits  0 0}");
  torve::RESTDomain domain;
  domain.StatusCode = 2;
  domain.DomainID = "d1";
  EXPECT_EQ(torve::printed(domain), "{2  d1  0    0 0 0 0 []}");
  domain.ResidueNumberInts = {1, -2, 3};
  EXPECT_EQ(torve::printed(domain), "{2  d1  0    0 0 0 0 [1 -2 3]}");
  torve::RESTAlignment a;
  a.LOWSIMILARITY = true;
  EXPECT_EQ(torve::printed(a), "{0  0        true}");
  EXPECT_EQ(torve::shortest_decimal(1.2), "1.2");
  EXPECT_EQ(torve::shortest_decimal(1.0), "1");
  EXPECT_EQ(torve::shortest_decimal(22.5), "22.5");
  EXPECT_EQ(torve::shortest_decimal(1e21), "1e+21");
}

TEST(FailurePath, FatalThrowsAndCheckPassesThrough) {
  EXPECT_NO_THROW(torve::check(true, "never"));
  try {
    torve::check(false, "broken\nacross lines");
    FAIL() << "check did not end the run";
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "broken\nacross lines");
  }
  try {
    torve::fatal(torve::RESTSearch{2, "bad query", "", 0, 0});
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "{2 bad query  0 0}");
  }
}
