// SPDX-License-Identifier: MIT
// The filter that drops weakly tied templates and renumbers both files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client_extras.h"
#include "restraint_filter.h"
#include "unit_support.h"

using torve_test::read_file;
using torve_test::TempDir;
using torve_test::write_file;

using torve_test::fatal_message;

namespace {

struct FilterFiles {
  TempDir dir;
  std::string sequences = dir.file("zirk_sequences.fa");
  std::string restraints = dir.file("hat3");
  FilterFiles(const std::string& sequence_text, const std::string& restraint_text) {
    write_file(sequences, sequence_text);
    write_file(restraints, restraint_text);
  }
  // The partner counts are read from the restraint file here; in a run the
  // combining phase hands them over.
  void filter(double percent) {
    torve_test::filter_sequences_and_hat3(sequences, restraints, percent);
  }
};

// Records t0 .. t<count-1>, each with a short sequence of its own.
std::string records(int count) {
  std::string text;
  for (int k = 0; k < count; ++k) {
    text += ">t" + std::to_string(k) + "\n" + std::string(3, char('A' + k % 20)) + "\n";
  }
  return text;
}

std::string line(int a, int b, int r = 0) {
  return std::to_string(a) + " " + std::to_string(b) + " 1 9.00000 " + std::to_string(r) + " " +
         std::to_string(r) + " " + std::to_string(r) + " " + std::to_string(r) + " k\n";
}

}  // namespace

TEST(Filter, RenumbersSurvivors) {
  // Partners: 0: 1 2 3 | 1: 0 | 2: 0 3 5 | 3: 0 2 5 | 4: 5 | 5: 2 3 4.
  // Six templates at 40 % give the cutoff 2: 1 and 4 go, 0 2 3 5 become 0 1 2 3.
  FilterFiles f(records(6), line(0, 1) + line(0, 1, 1) + line(0, 2) + line(0, 3) + line(0, 3, 4) +
                                line(2, 3) + "2 5 1 7.00000 10 10 12 12 k\n" + line(3, 5) +
                                "4 5 1 3.00000 0 0 0 0 k\n");
  f.filter(40);
  EXPECT_EQ(read_file(f.restraints),
            "0 1 1 9.00000 0 0 0 0 k\n"
            "0 2 1 9.00000 0 0 0 0 k\n"
            "0 2 1 9.00000 4 4 4 4 k\n"
            "1 2 1 9.00000 0 0 0 0 k\n"
            "1 3 1 7.00000 10 10 12 12 k\n"
            "2 3 1 9.00000 0 0 0 0 k\n");
  EXPECT_EQ(read_file(f.sequences), ">t0||3\nAAA\n>t2||3\nCCC\n>t3||3\nDDD\n>t5||3\nFFF\n");
  EXPECT_FALSE(torve_test::file_exists(f.restraints + "_cleaned"));
}

TEST(Filter, CutoffTruncatesThePercentage) {
  // Templates 1..m are tied when their numbers add up to more than m, so template
  // i has about i partners and every count from 1 to m - 1 occurs; template 0
  // has no restraint at all and never survives.
  struct Case {
    int m;
    double percent;
    int cutoff;
  };
  const Case cases[] = {{2, 22.5, 0},  {4, 22.5, 0},    {5, 22.5, 1}, {10, 22.5, 2}, {20, 22.5, 4},
                        {40, 22.5, 9}, {100, 22.5, 22}, {7, 0, 0},    {7, 100, 7},   {3, -50, -1}};
  for (const Case& c : cases) {
    std::string restraints;
    std::vector<int> partners(c.m + 1, 0);
    for (int a = 1; a <= c.m; ++a) {
      for (int b = a + 1; b <= c.m; ++b) {
        if (a + b > c.m) {
          restraints += line(a, b) + line(a, b, 1);
          ++partners[a];
          ++partners[b];
        }
      }
    }
    FilterFiles f(records(c.m + 1), restraints);
    f.filter(c.percent);
    std::string expected;
    for (int k = 1; k <= c.m; ++k) {
      if (partners[k] >= c.cutoff) {
        expected += ">t" + std::to_string(k) + "||" + std::to_string(partners[k]) + "\n" +
                    std::string(3, char('A' + k % 20)) + "\n";
      }
    }
    EXPECT_EQ(read_file(f.sequences), expected) << "m " << c.m << ", percent " << c.percent;
    if (c.m == 7 && c.percent == 100) {
      EXPECT_EQ(read_file(f.restraints), "");
    }
  }
}

TEST(Filter, SmallFiles) {
  struct Case {
    const char* name;
    std::string sequences, restraints;
    double percent;
    std::string expected_sequences, expected_restraints;
  };
  const std::vector<Case> cases = {
      {"no restraints", records(3), "", 0, "", ""},
      {"template without restraints removed", records(3), line(0, 2), 0,
       ">t0||1\nAAA\n>t2||1\nCCC\n", line(0, 1)},
      {"separated blocks count twice", records(3), line(0, 1) + line(0, 2) + line(0, 1), 0,
       ">t0||3\nAAA\n>t1||2\nBBB\n>t2||1\nCCC\n", line(0, 1) + line(0, 2) + line(0, 1)},
      {"last header without sequence line", ">a\nAAA\n>b", line(0, 1), 0, ">a||1\nAAA\n>b||1\n\n",
       line(0, 1)},
  };
  for (const Case& c : cases) {
    FilterFiles f(c.sequences, c.restraints);
    f.filter(c.percent);
    EXPECT_EQ(read_file(f.sequences), c.expected_sequences) << c.name;
    EXPECT_EQ(read_file(f.restraints), c.expected_restraints) << c.name;
  }
}

TEST(Filter, LongLinesAndLargeFiles) {
  // A line far longer than any read block, and enough lines to span many
  // blocks; template 0 has no restraints, so every line is renumbered.
  const std::string long_field(200000, 'k');
  std::string restraints = "1 2 1 9.00000 0 0 0 0 " + long_field + "\n";
  for (int r = 0; r < 20000; ++r) restraints += line(2, 3, r);
  restraints += "1 3 1 9.00000 7 7 7 7 k\n";
  FilterFiles f(records(4), restraints);
  f.filter(22.5);
  std::string expected = "0 1 1 9.00000 0 0 0 0 " + long_field + "\n";
  for (int r = 0; r < 20000; ++r) expected += line(1, 2, r);
  expected += "0 2 1 9.00000 7 7 7 7 k\n";
  EXPECT_EQ(read_file(f.restraints), expected);
  EXPECT_EQ(read_file(f.sequences), ">t1||2\nBBB\n>t2||2\nCCC\n>t3||2\nDDD\n");
}

TEST(Filter, BadInputEndsTheRunAndLeavesFilesAlone) {
  // The restraint file is the writer's own: a line in another form, met while
  // the file is rewritten (template 0 has no restraints, so every line is
  // renumbered), ends the run.
  struct Case {
    const char* name;
    std::string sequences, restraints;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one field", records(3), line(1, 2) + "2\n",
       "line 2 \"2\": not a line of the restraint writer"},
      {"two spaces", records(3), line(1, 2) + "1 2 1  9.00000 0 0 0 0 k\n", "line 2"},
      {"tab", records(3), line(1, 2) + "1\t2 1 9.00000 0 0 0 0 k\n", "line 2 \"1\\t2"},
      {"leading zero", records(3), line(1, 2) + "01 2 1 9.00000 0 0 0 0 k\n", "line 2"},
      {"blank line", records(3), line(1, 2) + "\n" + line(1, 2), "line 2"},
      {"index beyond the records", records(3), line(1, 2) + line(1, 3), "line 2"},
  };
  for (const Case& c : cases) {
    FilterFiles f(c.sequences, c.restraints);
    std::string message = fatal_message([&] { f.filter(0); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(read_file(f.sequences), c.sequences) << c.name;
    EXPECT_EQ(read_file(f.restraints), c.restraints) << c.name;
  }
}

TEST(Filter, FileFailuresEndTheRun) {
  {
    FilterFiles f(records(2), line(0, 1));
    std::remove(f.restraints.c_str());
    EXPECT_NE(fatal_message([&] { f.filter(0); }).find("No such file"), std::string::npos);
  }
  {
    // The cleaned file lands on a full disk: the run ends, the restraint file
    // and the sequence file are as they were. (The link is removed at once so
    // that the scratch directory's clean-up never touches the device.)
    // (Template 1 has no restraints, so template 2 is renumbered and the
    // restraint file must be rewritten.)
    FilterFiles f(records(3), line(0, 2));
    const std::string cleaned = f.restraints + "_cleaned";
    ASSERT_EQ(symlink("/dev/full", cleaned.c_str()), 0);
    std::string message = fatal_message([&] { f.filter(0); });
    unlink(cleaned.c_str());
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_EQ(read_file(f.restraints), line(0, 2));
    EXPECT_EQ(read_file(f.sequences), records(3));
  }
  {
    // The cleaned file cannot be created.
    FilterFiles f(records(3), line(0, 2));
    const std::string cleaned = f.restraints + "_cleaned";
    ASSERT_EQ(symlink("/nonexistent-dir/hat3", cleaned.c_str()), 0);
    std::string message = fatal_message([&] { f.filter(0); });
    unlink(cleaned.c_str());
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }
}

TEST(Filter, RestraintFileLeftAloneWhenNoLineChanges) {
  // The file is replaced only when a line would change: a template with
  // restraints dropped or moved.
  struct Case {
    const char* name;
    int records;
    std::string restraints;
    double percent;
    std::string expected;
    bool rewritten;
  };
  const std::string plain = line(0, 1) + line(0, 1, 1) + line(0, 2) + line(1, 2);
  const std::vector<Case> cases = {
      {"every template stays", 3, plain, 22.5, plain, false},
      {"only a last template without restraints goes", 4, plain, 22.5, plain, false},
      {"a template with restraints goes", 3, line(0, 1) + line(1, 2) + line(1, 2, 1), 100, "",
       true},
      {"a template moves", 3, line(1, 2), 0, line(0, 1), true},
  };
  for (const Case& c : cases) {
    FilterFiles f(records(c.records), c.restraints);
    struct stat before {};
    ASSERT_EQ(stat(f.restraints.c_str(), &before), 0);
    f.filter(c.percent);
    struct stat after {};
    ASSERT_EQ(stat(f.restraints.c_str(), &after), 0);
    EXPECT_EQ(read_file(f.restraints), c.expected) << c.name;
    EXPECT_EQ(before.st_ino != after.st_ino, c.rewritten) << c.name;
    EXPECT_FALSE(torve_test::file_exists(f.restraints + "_cleaned")) << c.name;
  }
}

TEST(Filter, CountsHandedOver) {
  // The combining phase hands over the partner counts: they decide alone, the
  // restraint file is only read to be rewritten.
  const std::string restraints = line(0, 1) + line(0, 2) + line(0, 3) + line(0, 3, 4) + line(2, 3) +
                                 "2 5 1 7.00000 10 10 12 12 k\n" + line(3, 5) + line(4, 5);
  FilterFiles given(records(6), restraints);
  torve::RestraintCounts counts{{3, 1, 3, 3, 1, 3}, 8};
  const torve::FilterOutcome outcome =
      torve_test::filter_files(given.sequences, given.restraints, 40, counts);
  EXPECT_EQ(read_file(given.restraints), line(0, 1) + line(0, 2) + line(0, 2, 4) + line(1, 2) +
                                             "1 3 1 7.00000 10 10 12 12 k\n" + line(2, 3));
  EXPECT_EQ(read_file(given.sequences), ">t0||3\nAAA\n>t2||3\nCCC\n>t3||3\nDDD\n>t5||3\nFFF\n");
  EXPECT_EQ(outcome.kept, 4u);
  EXPECT_EQ(outcome.restraint_lines, 6);
  EXPECT_EQ(outcome.dropped, (std::vector<size_t>{1, 4}));

  // Counts for another number of templates than the sequence file holds.
  FilterFiles other(records(5), restraints);
  EXPECT_NE(fatal_message([&] {
              torve_test::filter_files(other.sequences, other.restraints, 40, counts);
            }).find("written for 6 templates where there are 5"),
            std::string::npos);
}
