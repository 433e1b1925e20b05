// SPDX-License-Identifier: MIT
// The formats of several units read back: the restraint lines
// (restraint_lines), the listing headers (listing), the template ids
// (records), their record labels (fasta) and kept partner counts
// (restraint_filter).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "fasta.h"
#include "listing.h"
#include "records.h"
#include "restraint_filter.h"
#include "restraint_lines.h"

using torve::Hat3Settings;

namespace {

// Threshold and scale share a type, as do length and lookaround, so swapping either pair in a call
// still compiles.
Hat3Settings settings(double threshold = 1.0, double scale = 1.0, int64_t length = 5,
                      int64_t lookaround = 0) {
  return Hat3Settings{threshold, scale, length, lookaround};
}

}  // namespace

// What the writers make, their readers take back whole: every restraint line
// of random pairs under random settings (huge and tiny scales, windows,
// thresholds of 0 and below among them), every listing header, every
// template id and kept label. The readers refuse only what no run writes.
TEST(FormatsReadBack, EveryLineTheWritersMakeReadsBackAsWritten) {
  // The fixed seed makes a failing round come back on the next run with the same build.
  std::mt19937_64 random(35);
  // Both bounds are included, so pick(0, 19) reaches each of the 20 residue letters and a larger
  // bound would run past them.
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random);
  };
  int64_t lines_read = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t columns = static_cast<size_t>(pick(1, 80));
    std::string query, templ, digits;
    for (size_t k = 0; k < columns; ++k) {
      // Each row gets its gaps independently, about one column in six, so columns with a gap in
      // both rows occur too.
      query += pick(0, 5) == 0 ? '-' : "ACDEFGHIKLMNPQRSTVWY"[pick(0, 19)];
      templ += pick(0, 5) == 0 ? '-' : "ACDEFGHIKLMNPQRSTVWY"[pick(0, 19)];
      digits += static_cast<char>('0' + pick(0, 9));
    }
    const double scales[] = {1.0, 0.5, 1e-9, 3.7, 1e300, 0.0};
    // The order in which these pick calls run is unspecified, so another compiler may draw other
    // settings from the same seed.
    const Hat3Settings s =
        settings(static_cast<double>(pick(-1, 9)), scales[pick(0, 5)], pick(0, 6), pick(0, 3));
    // Adding at least 1 keeps the second number above the first; the reader refuses a line that
    // pairs a sequence with itself.
    const int64_t first = pick(0, 3000), second = first + pick(1, 3000);
    std::string out;
    torve::format_alignment_hat3(out, first, second, query, templ, digits, s);
    torve::RestraintLine line;
    std::string why;
    // Starts below any residue position, for each alignment anew: within one alignment the first
    // residue must strictly rise from line to line.
    int64_t previous_residue = -1;
    // The next line starts after the newline found here, so each line has to end in one. An
    // alignment without restraints gives empty text and skips the loop.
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
  // Rounds may write no line at all, so without this floor the loop above could pass having read
  // nothing.
  EXPECT_GT(lines_read, 1000);

  for (int round = 0; round < 200; ++round) {
    const std::string chain = std::to_string(pick(1, 9)) + "abc" + "ABCDEFGH"[pick(0, 7)];
    // The end may equal the start, which makes a template of a single residue.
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
    // No partner count drawn is negative, so a count left unset by the reader would show.
    int64_t partners_back = -1;
    ASSERT_TRUE(torve::split_partner_count(label, record_label, partners_back)) << label;
    EXPECT_EQ(record_label, torve::template_record_label(id));
    EXPECT_EQ(partners_back, partners);
    torve::RESTAlignment a;
    a.ID1 = id;
    // Odd rounds pair the template with itself, even ones with a neighbour that starts at its end
    // residue. With the flag set every third round, rounds 0 to 3 already cover all four
    // combinations.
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
  // Each text departs from the valid form "0 1 1 9.00000 3 3 4 4 k" in one respect, such as a
  // doubled space, a score with one decimal, or a residue range of 3 to 4 against 4 to 4.
  for (const char* text :
       {"0 1 1 9.00000 3 3 4 4", "0 1 1 9.00000 3 3 4 4 k ", "0  1 1 9.00000 3 3 4 4 k",
        "0 1 2 9.00000 3 3 4 4 k", "0 1 1 nan 3 3 4 4 k", "0 1 1 inf 3 3 4 4 k",
        "0 1 1 -9.00000 3 3 4 4 k", "0 1 1 9.0 3 3 4 4 k", "0 0 1 9.00000 3 3 4 4 k",
        "0 1 1 9.00000 3 4 4 4 k", "0 1 1 9.00000 3 3 4 5 k", "-1 1 1 9.00000 3 3 4 4 k",
        "0 1 1 9.00000 3 3 4 4 k k"}) {
    EXPECT_FALSE(torve::parse_restraint_line(text, line, why)) << text;
  }
  // Zero is the lowest score accepted, and this shows that the refusals above come from their
  // defects and not from the general form.
  EXPECT_TRUE(torve::parse_restraint_line("0 1 1 0.00000 3 3 4 4 k", line, why)) << why;
  torve::ListingHeader header;
  EXPECT_FALSE(torve::parse_listing_header("Query a Templateb", header));
  EXPECT_FALSE(torve::parse_listing_header("QUERY           ACD", header));
  std::string_view chain;
  int64_t start = 0, end = 0;
  // In turn: a start below 1, an end before the start, a missing end, a leading zero, and a letter
  // after the number.
  for (const char* id : {"x||0||5", "x||5||4", "x||1", "x||01||5", "x||1||5a"}) {
    EXPECT_FALSE(torve::parse_template_full_id(id, chain, start, end)) << id;
  }
}
