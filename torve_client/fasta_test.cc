// SPDX-License-Identifier: MIT
// The FASTA reader and the residue clean-up.
#include <gtest/gtest.h>

#include "fasta.h"
#include "unit_support.h"

using torve::FASTASequence;
using torve::parse_fasta_text;

// Each case also gives the first line that starts a record without a label
// (0: none) and whether that text comes before any header line.
TEST(Fasta, RecordsFromText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<FASTASequence> expected;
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
    // Made anew for each case: the parser writes to it only while its line is 0, so a result left
    // from an earlier case would stick.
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

// A single line of 12 MiB must arrive unbroken. Its last letter differs from the rest, so a lost
// or cut end shows, and the record after it proves that reading went on to the end of the file.
TEST(Fasta, LongSingleLineSequenceReadWhole) {
  torve_test::TempDir dir;
  std::string sequence(12 * 1024 * 1024, 'A');
  sequence[sequence.size() - 1] = 'W';
  torve_test::write_file(dir.file("big.fa"), ">big\n" + sequence + "\n>next\nCC\n");
  auto records = torve::ParseFASTA(dir.file("big.fa"), torve::system_env());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Sequence, sequence);
  EXPECT_EQ(records[1].Label, "next");
}

// Covers a path that does not exist and one that is a directory; both must throw FatalError rather
// than return no records.
TEST(Fasta, UnreadableFileEndsTheRun) {
  torve_test::TempDir dir;
  EXPECT_THROW(torve::ParseFASTA(dir.file("none.fa"), torve::system_env()), torve::FatalError);
  EXPECT_THROW(torve::ParseFASTA(dir.path, torve::system_env()), torve::FatalError);
}

// Lower-case u and o become X just as J does, while B, Z, '-' and x are only put in upper case
// where that applies.
TEST(Residues, CleanUp) {
  EXPECT_EQ(torve::replace_non_standard_residues("acuJoBz-x"), "ACXXXBZ-X");
  EXPECT_EQ(torve::replace_non_standard_residues(""), "");
}

// What the reader takes in as FASTA but a user should hear of: each case
// gives the input and the warnings, as the run prints them after its prefix.
TEST(Fasta, InputWarnings) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // Has 20 letters of which 8 are A, G or T, well under the nucleotide share, so cases that use it
  // raise only the warning they are about.
  const std::string Protein = "MKVLAAGIVGLLLAPTFAQA";
  // Rows at a limit: GATTACA is all nucleotide letters but has 7, fewer than the 10 needed, while
  // r1 in "dna" has exactly 10, in lower case with U and N. The two share rows both have 18
  // nucleotide letters, out of 21 (about 86%) and out of 20 (90%). In "numbered lines" the joined
  // text holds the digits 1, 8 and 9 and four inner spaces, 7 in all. The two bytes of the UTF-8
  // letter count once, which with '#' makes 2.
  const std::vector<Case> cases = {
      {"clean protein", ">p1\n" + Protein + "\n>p2\nKVFGRCELAAAMKRHGLD\n", {}},
      {"empty file", "", {"in.fa holds no sequence; the run goes on without query sequences"}},
      {"headers only",
       ">a\n>b\n",
       {"in.fa holds no sequence (only header lines without sequence lines); the run goes on "
        "without query sequences",
        "in.fa: 2 headers have no sequence and are left out: line 1 \"a\", line 2 \"b\""}},
      {"dna",
       ">d1\nACGTACGTAC\nGTTGCA\n>p\n" + Protein + "\n>r1\nacguuacgun\n",
       {"in.fa: 2 of 3 sequences look like nucleotides, not protein (at least 90% of the "
        "letters are A, C, G, T, U or N): record 1 \"d1\", record 3 \"r1\"; the chain search and "
        "the aligner compare protein sequences"}},
      {"short peptide of nucleotide letters", ">p\nGATTACA\n", {}},
      {"just under the nucleotide share", ">p\nACGTACGTAKACGTACGTAKW\n", {}},
      {"at the nucleotide share",
       ">p\nACGTACGTAKACGTACGTAK\n",
       {"in.fa: 1 of 1 sequence looks like nucleotides, not protein (at least 90% of the letters "
        "are A, C, G, T, U or N): record 1 \"p\"; the chain search and the aligner compare "
        "protein sequences"}},
      {"gaps and a stop sign",
       ">lyso\nKVF--GRC...ELA*\n",
       {"in.fa record 1 \"lyso\" holds 6 characters that are not residue letters: 5 gaps ('-', "
        "'.'), 1 stop sign ('*'); they reach the chain search and the aligner's file as they are"}},
      {"numbered lines",
       ">gb\n1 MKVL AAGI 8\n9 VGLL\n",
       {"in.fa record 1 \"gb\" holds 7 characters that are not residue letters: 3 digits, 4 "
        "spaces; they reach the chain search and the aligner's file as they are"}},
      {"other characters, a UTF-8 one counted once",
       ">x\nMK\xc3\xa9VL#\n",
       {"in.fa record 1 \"x\" holds 2 characters that are not residue letters: 2 other "
        "characters; they reach the chain search and the aligner's file as they are"}},
      {"record without sequence between two",
       ">a\n" + Protein + "\n>gone\n\n>b\n" + Protein + "\n",
       {"in.fa: 1 header has no sequence and is left out: line 3 \"gone\""}},
      {"shared names",
       ">a\n" + Protein + "\n>b\n" + Protein + "\n>a\n" + Protein + "\n>b\n" + Protein + "\n>a\n" +
           Protein + "\n",
       {"in.fa: 2 names are shared by two or more sequences: \"a\" (records 1, 3 and 5), \"b\" "
        "(records 2 and 4); the aligner's file holds each of them under that one name"}},
      {"empty labels are not shared names", "AC\n>\nDE\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<torve::EmptyRecord> empty;
    // Takes the records and the empty headers from the same parse, as input_warnings expects; the
    // unlabelled result is not wanted here.
    const std::vector<FASTASequence> records = parse_fasta_text(c.text, nullptr, &empty);
    EXPECT_EQ(torve::input_warnings("in.fa", records, empty), c.expected);
  }
  // Many records with such characters: twenty are named, then how many more.
  std::string many;
  // MK-VL has one gap and only 4 letters, too few for the nucleotide warning, and the labels all
  // differ. So the 23 records give 20 lines of their own and one for the other 3, 21 in all.
  for (int k = 0; k < 23; ++k) many += ">r" + std::to_string(k) + "\nMK-VL\n";
  const auto warnings = torve::input_warnings("in.fa", parse_fasta_text(many), {});
  ASSERT_EQ(warnings.size(), 21u);
  EXPECT_EQ(warnings.back(), "in.fa: 3 more records hold characters that are not residue letters");
}
