// SPDX-License-Identifier: MIT
// Restraint lines, the filter that drops weakly tied templates and renumbers
// both files, and the debug listing entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client_extras.h"
#include "fasta.h"
#include "listing.h"
#include "records.h"
#include "restraint_filter.h"
#include "restraint_lines.h"
#include "unit_support.h"

using torve::Hat3Settings;
using torve_test::read_file;
using torve_test::TempDir;
using torve_test::write_file;

using torve_test::fatal_message;

namespace {

Hat3Settings settings(double threshold = 1.0, double scale = 1.0, int64_t length = 5,
                      int64_t lookaround = 0) {
  return Hat3Settings{threshold, scale, length, lookaround};
}

std::string hat3(const std::string& query, const std::string& templ, const std::string& digits,
                 const Hat3Settings& s, int64_t query_index = 0, int64_t template_index = 1) {
  std::string out;
  torve::format_alignment_hat3(out, query_index, template_index, query, templ, digits, s);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Restraint writer.

TEST(RestraintWriter, Lines) {
  struct Case {
    const char* name;
    std::string query, templ, digits;
    Hat3Settings settings;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"five middle columns", "ABCDEFG", "ABCDEFG", "0555550", settings(),
       "0 1 1 5.00000 1 1 1 1 k\n0 1 1 5.00000 2 2 2 2 k\n0 1 1 5.00000 3 3 3 3 k\n"
       "0 1 1 5.00000 4 4 4 4 k\n0 1 1 5.00000 5 5 5 5 k\n"},
      {"segment too short", "ABCDEFG", "ABCDEFG", "0555550", settings(1, 1, 6), ""},
      {"lookaround 1", "ABCDEFG", "ABCDEFG", "0919990", settings(1, 1, 5, 1),
       "0 1 1 5.00000 1 1 1 1 k\n0 1 1 6.33333 2 2 2 2 k\n0 1 1 6.33333 3 3 3 3 k\n"
       "0 1 1 9.00000 4 4 4 4 k\n0 1 1 9.00000 5 5 5 5 k\n"},
      {"lookaround sees a short segment", "ABCDEF", "ABCDEF", "190999", settings(1, 1, 3, 2),
       "0 1 1 9.00000 3 3 3 3 k\n0 1 1 9.00000 4 4 4 4 k\n0 1 1 9.00000 5 5 5 5 k\n"},
      {"residue positions skip gaps", "AC-DE", "A-CDE", "10011", settings(1, 1, 1),
       "0 1 1 1.00000 0 0 0 0 k\n0 1 1 1.00000 2 2 2 2 k\n0 1 1 1.00000 3 3 3 3 k\n"},
      {"run at the end", "ABCDEFG", "ABCDEFG", "0011111", settings(),
       "0 1 1 1.00000 2 2 2 2 k\n0 1 1 1.00000 3 3 3 3 k\n0 1 1 1.00000 4 4 4 4 k\n"
       "0 1 1 1.00000 5 5 5 5 k\n0 1 1 1.00000 6 6 6 6 k\n"},
      {"whole alignment", "ABCDE", "VWXYZ", "98765", settings(),
       "0 1 1 9.00000 0 0 0 0 k\n0 1 1 8.00000 1 1 1 1 k\n0 1 1 7.00000 2 2 2 2 k\n"
       "0 1 1 6.00000 3 3 3 3 k\n0 1 1 5.00000 4 4 4 4 k\n"},
      {"threshold 5", "ABCDE", "ABCDE", "56789", settings(5),
       "0 1 1 1.80000 0 0 0 0 k\n0 1 1 3.60000 1 1 1 1 k\n0 1 1 5.40000 2 2 2 2 k\n"
       "0 1 1 7.20000 3 3 3 3 k\n0 1 1 9.00000 4 4 4 4 k\n"},
      {"threshold 2.5, scale 2", "ABC", "ABC", "312", settings(2.5, 2, 1),
       "0 1 1 3.60000 0 0 0 0 k\n"},
      {"digit below threshold breaks a segment", "ABCDE", "ABCDE", "99499", settings(5, 1, 2),
       "0 1 1 9.00000 0 0 0 0 k\n0 1 1 9.00000 1 1 1 1 k\n0 1 1 9.00000 3 3 3 3 k\n"
       "0 1 1 9.00000 4 4 4 4 k\n"},
      {"scale 0", "ABCDE", "ABCDE", "99999", settings(1, 0), ""},
      {"negative scale", "ABCDE", "ABCDE", "99999", settings(1, -1), ""},
      {"length 0 selects every valued column", "ABC", "ABC", "909", settings(1, 1, 0),
       "0 1 1 9.00000 0 0 0 0 k\n0 1 1 9.00000 2 2 2 2 k\n"},
      // With threshold 0 the gap columns are valued and selected, but only the
      // column with residues on both sides gets a line.
      {"no line for a gap column", "A-CD", "AB-D", "0000", settings(0, 1, 1),
       "0 1 1 0.90000 0 0 0 0 k\n0 1 1 0.90000 2 2 2 2 k\n"},
      {"empty alignment", "", "", "", settings(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hat3(c.query, c.templ, c.digits, c.settings), c.expected) << c.name;
  }
  EXPECT_EQ(hat3("AB", "AB", "99", settings(1, 1, 1), 12, 345),
            "12 345 1 9.00000 0 0 0 0 k\n12 345 1 9.00000 1 1 1 1 k\n");
}

// Positions of one to five digits, and the crossings between them, as printf
// writes them; the template side is one residue behind the query side.
TEST(RestraintWriter, PositionsOfEveryWidth) {
  constexpr int columns = 10003;
  const std::string query(columns, 'A');
  const std::string templ = "-" + std::string(columns - 1, 'C');
  const std::string digits(columns, '9');
  std::string expected;
  char line[128];
  for (int c = 1; c < columns; ++c) {
    std::snprintf(line, sizeof line, "%d %d 1 %0.5f %d %d %d %d k\n", 3, 40000, 9.0, c, c, c - 1,
                  c - 1);
    expected += line;
  }
  EXPECT_EQ(hat3(query, templ, digits, settings(), 3, 40000), expected);
}

TEST(RestraintWriter, AverageOverWindow) {
  const std::vector<double> v = {0, 9, 1, 9, -2, 9, 0};
  EXPECT_EQ(torve::average_over_window(v, 0, 0), 0.0);
  EXPECT_EQ(torve::average_over_window(v, 4, 0), -2.0);
  EXPECT_EQ(torve::average_over_window(v, 1, 1), 5.0);    // cut at the start: 9, 1
  EXPECT_EQ(torve::average_over_window(v, 4, 1), 9.0);    // -2 is left out
  EXPECT_EQ(torve::average_over_window(v, 6, 2), 9.0);    // cut at the end
  EXPECT_EQ(torve::average_over_window(v, 3, 100), 7.0);  // whole list: 28 / 4
  EXPECT_EQ(torve::average_over_window(v, 3, INT64_MAX), 7.0);
}

TEST(RestraintWriter, BadInputEndsTheRun) {
  std::string message = fatal_message([] { hat3("ABC", "ABC", "9a9", settings()); });
  EXPECT_NE(message.find("invalid integer \"a\""), std::string::npos) << message;
  message = fatal_message([] { hat3("ABC", "AB", "999", settings()); });
  EXPECT_NE(message.find("columns"), std::string::npos) << message;
}

TEST(RestraintWriter, LinesOfSeveralPairsAppendNothingForEmpty) {
  std::string out;
  EXPECT_EQ(torve::format_alignment_hat3(out, 0, 1, "ABCDE", "ABCDE", "99999", settings()), 5);
  EXPECT_EQ(torve::format_alignment_hat3(out, 0, 2, "ABCDE", "ABCDE", "00000", settings()), 0);
  EXPECT_EQ(torve::format_alignment_hat3(out, 1, 2, "A", "A", "7", settings(1, 1, 1)), 1);
  EXPECT_EQ(out,
            "0 1 1 9.00000 0 0 0 0 k\n0 1 1 9.00000 1 1 1 1 k\n0 1 1 9.00000 2 2 2 2 k\n"
            "0 1 1 9.00000 3 3 3 3 k\n0 1 1 9.00000 4 4 4 4 k\n1 2 1 7.00000 0 0 0 0 k\n");
}

// ---------------------------------------------------------------------------
// Filter.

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

// ---------------------------------------------------------------------------
// Debug listing.

TEST(Listing, Entries) {
  torve::RESTAlignment self;
  self.ID1 = self.ID2 = "1abcA||5||9";
  self.PRIMS1 = self.PRIMS2 = "KVLAT";
  self.SECOS1 = self.SECOS2 = "     ";
  self.EQUIVALENCE = "99999";
  self.SCORE = 45;
  EXPECT_EQ(torve::format_listing_entry(self),
            "Query 1abcA||5||9 Template 1abcA||5||9\n"
            "QUERY           KVLAT\n"
            "QUERY                \n"
            "TEMPL           KVLAT\n"
            "TEMPL                \n"
            "Equivalence     99999\n");

  torve::RESTAlignment empty;
  empty.ID1 = "a";
  empty.ID2 = "b";
  empty.LOWSIMILARITY = true;
  EXPECT_EQ(torve::format_listing_entry(empty),
            "Query a Template b lowsimilarity\n"
            "QUERY           \n"
            "QUERY           \n"
            "TEMPL           \n"
            "TEMPL           \n"
            "Equivalence     \n");
}

// What the writers make, their readers take back whole: every restraint line
// of random pairs under random settings (huge and tiny scales, windows,
// thresholds of 0 and below among them), every listing header, every
// template id and kept label. The readers refuse only what no run writes.
TEST(FormatsReadBack, EveryLineTheWritersMakeReadsBackAsWritten) {
  std::mt19937_64 random(35);
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random);
  };
  int64_t lines_read = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t columns = static_cast<size_t>(pick(1, 80));
    std::string query, templ, digits;
    for (size_t k = 0; k < columns; ++k) {
      query += pick(0, 5) == 0 ? '-' : "ACDEFGHIKLMNPQRSTVWY"[pick(0, 19)];
      templ += pick(0, 5) == 0 ? '-' : "ACDEFGHIKLMNPQRSTVWY"[pick(0, 19)];
      digits += static_cast<char>('0' + pick(0, 9));
    }
    const double scales[] = {1.0, 0.5, 1e-9, 3.7, 1e300, 0.0};
    const Hat3Settings s =
        settings(static_cast<double>(pick(-1, 9)), scales[pick(0, 5)], pick(0, 6), pick(0, 3));
    const int64_t first = pick(0, 3000), second = first + pick(1, 3000);
    std::string out;
    torve::format_alignment_hat3(out, first, second, query, templ, digits, s);
    torve::RestraintLine line;
    std::string why;
    int64_t previous_residue = -1;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      const std::string_view text(out.data() + at, end - at);
      ASSERT_TRUE(torve::parse_restraint_line(text, line, why)) << text << ": " << why;
      EXPECT_EQ(line.first, first);
      EXPECT_EQ(line.second, second);
      EXPECT_GE(line.score, 0);
      EXPECT_GT(line.first_residue, previous_residue);
      previous_residue = line.first_residue;
      ++lines_read;
      at = end + 1;
    }
  }
  EXPECT_GT(lines_read, 1000);

  for (int round = 0; round < 200; ++round) {
    const std::string chain = std::to_string(pick(1, 9)) + "abc" + "ABCDEFGH"[pick(0, 7)];
    const int64_t start = pick(1, 100000), end = start + pick(0, 100000);
    const std::string id = torve::template_full_id(chain, start, end);
    std::string_view chain_back;
    int64_t start_back = 0, end_back = 0;
    ASSERT_TRUE(torve::parse_template_full_id(id, chain_back, start_back, end_back)) << id;
    EXPECT_EQ(chain_back, chain);
    EXPECT_EQ(start_back, start);
    EXPECT_EQ(end_back, end);
    std::string label = torve::template_record_label(id);
    const int64_t partners = pick(0, 5000);
    torve::append_partner_count(label, partners);
    std::string_view record_label;
    int64_t partners_back = -1;
    ASSERT_TRUE(torve::split_partner_count(label, record_label, partners_back)) << label;
    EXPECT_EQ(record_label, torve::template_record_label(id));
    EXPECT_EQ(partners_back, partners);
    torve::RESTAlignment a;
    a.ID1 = id;
    a.ID2 = round % 2 ? id : torve::template_full_id(chain, end, end + 1);
    a.LOWSIMILARITY = round % 3 == 0;
    const std::string entry = torve::format_listing_entry(a);
    torve::ListingHeader header;
    const std::string first_line = entry.substr(0, entry.find('\n'));
    ASSERT_TRUE(torve::parse_listing_header(first_line, header)) << entry;
    EXPECT_EQ(header.id1, a.ID1);
    EXPECT_EQ(header.id2, a.ID2);
    EXPECT_EQ(header.unjoined, a.LOWSIMILARITY);
  }
}

TEST(FormatsReadBack, LinesNoRunWritesAreRefused) {
  torve::RestraintLine line;
  std::string why;
  for (const char* text :
       {"0 1 1 9.00000 3 3 4 4", "0 1 1 9.00000 3 3 4 4 k ", "0  1 1 9.00000 3 3 4 4 k",
        "0 1 2 9.00000 3 3 4 4 k", "0 1 1 nan 3 3 4 4 k", "0 1 1 inf 3 3 4 4 k",
        "0 1 1 -9.00000 3 3 4 4 k", "0 1 1 9.0 3 3 4 4 k", "0 0 1 9.00000 3 3 4 4 k",
        "0 1 1 9.00000 3 4 4 4 k", "0 1 1 9.00000 3 3 4 5 k", "-1 1 1 9.00000 3 3 4 4 k",
        "0 1 1 9.00000 3 3 4 4 k k"}) {
    EXPECT_FALSE(torve::parse_restraint_line(text, line, why)) << text;
  }
  EXPECT_TRUE(torve::parse_restraint_line("0 1 1 0.00000 3 3 4 4 k", line, why)) << why;
  torve::ListingHeader header;
  EXPECT_FALSE(torve::parse_listing_header("Query a Templateb", header));
  EXPECT_FALSE(torve::parse_listing_header("QUERY           ACD", header));
  std::string_view chain;
  int64_t start = 0, end = 0;
  for (const char* id : {"x||0||5", "x||5||4", "x||1", "x||01||5", "x||1||5a"}) {
    EXPECT_FALSE(torve::parse_template_full_id(id, chain, start, end)) << id;
  }
}
