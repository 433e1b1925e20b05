// SPDX-License-Identifier: MIT
// The FASTA reader and the residue clean-up.
#include <gtest/gtest.h>

#include "fasta.h"
#include "test_util.h"

using torve::FASTASequence;
using torve::parse_fasta_text;

// Each case also gives the first line that starts a record without a label
// (0: none) and whether that text comes before any header line.
TEST(Fasta, RecordsFromText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<FASTASequence> expected;
    // The defaults suit a case whose records all have labels, so only cases with an unlabelled
    // record spell out the last two fields.
    int64_t unlabelled_line = 0;
    bool before_first_header = false;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\t\n", {}},
      {"no header", "ACD\n\nEFG\n", {{"", "ACDEFG"}}, 1, true},
      {"blank line inside", ">a\nACD\n\nEFG\n>b\nKLM", {{"a", "ACDEFG"}, {"b", "KLM"}}},
      {"header without sequence", ">a\n>b\nACD\n>c\n", {{"b", "ACD"}}},
      {"text before first header", "XY\n>a\nAC\n", {{"", "XY"}, {"a", "AC"}}, 1, true},
      {"flat file",
       "\n\nLOCUS       AB000001   12 aa\nORIGIN\n        1 mkvlatwchw gk\n//\n",
       {{"", "LOCUS       AB000001   12 aaORIGIN1 mkvlatwchw gk//"}},
       3,
       true},
      {"lone >", ">\nAC\n", {{"", "AC"}}, 1, false},
      {"lone > without sequence, then one with",
       ">a\nAC\n>\n\n>  \nDE\n",
       {{"a", "AC"}, {"", "DE"}},
       5,
       false},
      {"spaces", "  >abc\n  AC D  \n>  x\nA\n", {{"abc", "AC D"}, {"  x", "A"}}},
      {"crlf", ">a\r\nAC\r\n\r\nDE\r\n>b\r\nK", {{"a", "ACDE"}, {"b", "K"}}},
      {"kept as read", ">a\nac-*;x\n", {{"a", "ac-*;x"}}},
      {"unicode space trimmed",
       ">a\xC2\xA0\n\xE3\x80\x80"
       "AC\n",
       {{"a", "AC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a line number found by one case cannot leak into the next.
    torve::UnlabelledRecord unlabelled;
    EXPECT_EQ(parse_fasta_text(c.text, &unlabelled), c.expected);
    EXPECT_EQ(unlabelled.line, c.unlabelled_line);
    EXPECT_EQ(unlabelled.before_first_header, c.before_first_header);
  }
  EXPECT_EQ(torve::unlabelled_record_warning("in.gb", {3, true}),
            "in.gb does not look like FASTA: line 3 comes before any header line, so it is read "
            "as a sequence without a label (FASTA records start with a line \">label\")");
  EXPECT_EQ(torve::unlabelled_record_warning("in.fa", {5, false}),
            "in.fa does not look like FASTA: line 5 is a header line without a label (FASTA "
            "records start with a line \">label\")");
}

TEST(Fasta, LongSingleLineSequenceReadWhole) {
  torve_test::TempDir dir;
  // The differing last residue makes a sequence cut short or misplaced at its end show up, and the
  // record after it proves that reading goes on past the long line.
  std::string sequence(12 * 1024 * 1024, 'A');
  sequence[sequence.size() - 1] = 'W';
  torve_test::write_file(dir.file("big.fa"), ">big\n" + sequence + "\n>next\nCC\n");
  auto records = torve::ParseFASTA(dir.file("big.fa"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Sequence, sequence);
  EXPECT_EQ(records[1].Label, "next");
}

TEST(Fasta, UnreadableFileEndsTheRun) {
  torve_test::TempDir dir;
  EXPECT_THROW(torve::ParseFASTA(dir.file("none.fa")), torve::FatalError);
  // A folder exists and may even open for reading, so it fails by another route than a missing
  // file.
  EXPECT_THROW(torve::ParseFASTA(dir.path), torve::FatalError);
}

TEST(Residues, CleanUp) {
  // Letters are put in upper case, then J, O and U become X; B, Z and the gap stay as they are.
  EXPECT_EQ(torve::replace_non_standard_residues("acuJoBz-x"), "ACXXXBZ-X");
  EXPECT_EQ(torve::replace_non_standard_residues(""), "");
}
