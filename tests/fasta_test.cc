// The FASTA reader, residue clean-up and the shared text helpers.
#include <gtest/gtest.h>

#include "fasta.h"
#include "test_util.h"

using torve::FASTASequence;
using torve::parse_fasta_text;

TEST(Fasta, RecordsFromText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<FASTASequence> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\t\n", {}},
      {"no header", "ACD\n\nEFG\n", {{"", "ACDEFG"}}},
      {"blank line inside", ">a\nACD\n\nEFG\n>b\nKLM", {{"a", "ACDEFG"}, {"b", "KLM"}}},
      {"header without sequence", ">a\n>b\nACD\n>c\n", {{"b", "ACD"}}},
      {"text before first header", "XY\n>a\nAC\n", {{"", "XY"}, {"a", "AC"}}},
      {"lone >", ">\nAC\n", {{"", "AC"}}},
      {"spaces", "  >abc\n  AC D  \n>  x\nA\n", {{"abc", "AC D"}, {"  x", "A"}}},
      {"crlf", ">a\r\nAC\r\n\r\nDE\r\n>b\r\nK", {{"a", "ACDE"}, {"b", "K"}}},
      {"kept as read", ">a\nac-*;x\n", {{"a", "ac-*;x"}}},
      {"unicode space trimmed", ">a\xC2\xA0\n\xE3\x80\x80" "AC\n", {{"a", "AC"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_fasta_text(c.text), c.expected) << c.name;
  }
}

TEST(Fasta, LongSingleLineSequenceReadWhole) {
  torve_test::TempDir dir;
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
  EXPECT_THROW(torve::ParseFASTA(dir.path), torve::FatalError);
}

TEST(Residues, CleanUp) {
  EXPECT_EQ(torve::replace_non_standard_residues("acuJoBz-x"), "ACXXXBZ-X");
  EXPECT_EQ(torve::replace_non_standard_residues(""), "");
}

TEST(Text, LinesFieldsAndIntegers) {
  std::vector<std::string> lines;
  torve::for_each_line("a\r\n\nb\rc\nlast\r", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\rc", "last"}));
  lines.clear();
  torve::for_each_line("x\n", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"x"}));

  auto parts = torve::split_at("a||b||||c||", "||");
  EXPECT_EQ(parts.size(), 5u);
  auto fields = torve::split_fields("  0 1\t1  9.0 k ");
  EXPECT_EQ(fields.size(), 5u);

  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  };
  for (const IntCase& c : std::vector<IntCase>{{"12", true, 12},
                                               {"-7", true, -7},
                                               {"+3", true, 3},
                                               {"9223372036854775807", true, INT64_MAX},
                                               {"-9223372036854775808", true, INT64_MIN},
                                               {"9223372036854775808", false, 0},
                                               {"", false, 0},
                                               {" 5", false, 0},
                                               {"5 ", false, 0},
                                               {"0x5", false, 0},
                                               {"-", false, 0}}) {
    int64_t v = 0;
    std::string error;
    EXPECT_EQ(torve::parse_int64(c.text, v, error), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    else EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
  }
}
