// SPDX-License-Identifier: MIT
// Slicing alignments: the dummy primary sequences, the cut ranges with their
// rebuilt equivalence, and the cuts that end the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records.h"
#include "slicing.h"
#include "unit_support.h"

using torve::RESTAlignment;

using torve_test::fatal_message;

namespace {

// Puts the same two identifiers in every alignment, so that the tests of refused cuts can look for
// them in the message. The lengths of the texts are not compared, which leaves a test free to pass
// any mix.
RESTAlignment alignment(std::string prims1, std::string secos1, std::string prims2,
                        std::string secos2, std::string equivalence, int64_t score) {
  RESTAlignment a;
  a.StatusCode = -1;
  a.StatusMessage = "ok";
  a.SCORE = score;
  a.ID1 = "1abcA01";
  a.ID2 = "2xyzB02";
  a.PRIMS1 = std::move(prims1);
  a.SECOS1 = std::move(secos1);
  a.PRIMS2 = std::move(prims2);
  a.SECOS2 = std::move(secos2);
  a.EQUIVALENCE = std::move(equivalence);
  return a;
}

// Six residues a side over seven columns, with gaps in column 3 of the first side and column 1 of
// the second (columns count from 0). The digit over the first gap is 9, so even a cut to the full
// ranges changes the score: 44 - 9 = 35.
RESTAlignment worked_example() {
  return alignment("MKV-LAT", "HHHCEEC", "M-VGLAT", "HHCCEEE", "9059876", 44);
}

// Without gaps, residue r stands in column r - 1, and with a 9 in every column a cut of m residues
// scores 9 * m.
RESTAlignment self_alignment(const std::string& residues) {
  return alignment(residues, std::string(residues.size(), ' '), residues,
                   std::string(residues.size(), ' '), std::string(residues.size(), '9'),
                   9 * static_cast<int64_t>(residues.size()));
}

}  // namespace

TEST(Slice, DummyPrims) {
  struct Case {
    const char* prims;
    int64_t start, end;
    const char* masked;
    int64_t start_index, end_index;
  };
  // In the first case the count reaches 2 at column 1 and 4 at column 4, so the end index, one
  // past that column, is 5. An end that is never reached stays -1 until the final increment makes
  // it 0.
  const Case cases[] = {
      {"AB-CDE", 2, 4, "-B-CD-", 1, 5},
      {"ABC", 2, 5, "-BC", 1, 0},   // end residue missing
      {"ABC", 4, 5, "---", -1, 0},  // start residue missing
      {"ABC", 1, 3, "ABC", 0, 3},
      {"-AB", 0, 1, "-A-", 0, 2},        // start 0 matches a leading gap column
      {"AB", 0, 1, "A-", -1, 1},         // but not a leading residue
      {"A--B-C", 2, 2, "---B--", 3, 4},  // gap columns before the residue are skipped
      {"", 1, 1, "", -1, 0},
  };
  for (const Case& c : cases) {
    torve::DummyPrims d = torve::dummy_prims(c.prims, c.start, c.end);
    EXPECT_EQ(d.prims, c.masked) << c.prims << " " << c.start << ".." << c.end;
    EXPECT_EQ(d.start_index, c.start_index) << c.prims << " " << c.start << ".." << c.end;
    EXPECT_EQ(d.end_index, c.end_index) << c.prims << " " << c.start << ".." << c.end;
  }
}

TEST(Slice, CutsAndRebuildsEquivalence) {
  struct Case {
    const char* name;
    RESTAlignment input;
    int64_t qs, qe, ss, se;
    const char *prims1, *secos1, *prims2, *secos2, *equivalence;
    int64_t score;
  };
  // In the first case the query spans columns 1 to 4 and the subject columns 2 to 3; the cut takes
  // the wider span, 1 to 4. Its digits 0598 become 0500, as the last two columns each lack a
  // residue on one side. When the query end is missing, its end index 0 loses to the subject's 4.
  const Case cases[] = {
      {"worked example", worked_example(), 2, 4, 2, 3, "KV-L", "HHCE", "-VG-", "HCCE", "0500", 5},
      {"full ranges", worked_example(), 1, 6, 1, 6, "MKV-LAT", "HHHCEEC", "M-VGLAT", "HHCCEEE",
       "9050876", 35},
      {"query end missing", worked_example(), 2, 10, 2, 3, "KV-", "HHC", "-VG", "HCC", "050", 5},
      {"self alignment 2..4", self_alignment("MKVLAT"), 2, 4, 2, 4, "KVL", "   ", "KVL", "   ",
       "999", 27},
      {"self alignment whole", self_alignment("MKVLAT"), 1, 6, 1, 6, "MKVLAT", "      ", "MKVLAT",
       "      ", "999999", 54},
      // A non-digit in a column that loses a side becomes '0' without complaint.
      {"non-digit masked", alignment("AB-", "   ", "A-C", "   ", "9x?", 0), 1, 2, 1, 2, "AB-",
       "   ", "A-C", "   ", "900", 9},
  };
  for (const Case& c : cases) {
    RESTAlignment cut = torve::slice_alignment(c.input, c.qs, c.qe, c.ss, c.se);
    // Starting from the input makes the comparison also cover what a cut must carry over
    // unchanged, such as the identifiers and the status.
    RESTAlignment expected = c.input;
    expected.PRIMS1 = c.prims1;
    expected.SECOS1 = c.secos1;
    expected.PRIMS2 = c.prims2;
    expected.SECOS2 = c.secos2;
    expected.EQUIVALENCE = c.equivalence;
    expected.SCORE = c.score;
    EXPECT_EQ(cut, expected) << c.name;
  }
}

TEST(Slice, UndefinedCutsEndTheRun) {
  struct Case {
    const char* name;
    RESTAlignment input;
    int64_t qs, qe, ss, se;
    // Text the message must contain: the first side's range, which the self alignments use for
    // both sides.
    const char* ranges;
  };
  RESTAlignment short_secos = worked_example();
  short_secos.SECOS2 = "HHC";
  RESTAlignment short_equivalence = worked_example();
  short_equivalence.EQUIVALENCE = "905";
  // The reversed range 4..2 is refused for a missing start: counting stops once it passes residue
  // 2, before residue 4 is reached. The short texts have 3 columns, but the cut ends at column 5.
  const Case cases[] = {
      {"start below 1", self_alignment("MKVLAT"), 0, 4, 0, 4, "0..4"},
      {"start beyond the end", self_alignment("MKVLAT"), 7, 9, 7, 9, "7..9"},
      {"end beyond, start 1", self_alignment("MKVLAT"), 1, 7, 1, 7, "1..7"},
      {"end beyond, start 3", self_alignment("MKVLAT"), 3, 8, 3, 8, "3..8"},
      {"end before start", self_alignment("MKVLAT"), 4, 2, 4, 2, "4..2"},
      {"secondary structure too short", short_secos, 2, 4, 2, 3, "2..4"},
      {"equivalence too short", short_equivalence, 2, 4, 2, 3, "2..4"},
  };
  for (const Case& c : cases) {
    std::string message =
        fatal_message([&] { torve::slice_alignment(c.input, c.qs, c.qe, c.ss, c.se); });
    EXPECT_NE(message.find("1abcA01"), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find("2xyzB02"), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(c.ranges), std::string::npos) << c.name << ": " << message;
  }
}

TEST(Slice, NonDigitEquivalenceEndsTheRun) {
  // The x stands where both sides have a residue, so it is not masked to 0 before the digits are
  // summed.
  RESTAlignment a = alignment("ABC", "   ", "ABC", "   ", "9x9", 18);
  std::string message = fatal_message([&] { torve::slice_alignment(a, 1, 3, 1, 3); });
  EXPECT_NE(message.find("invalid integer \"x\""), std::string::npos) << message;
  EXPECT_NE(message.find("1abcA01"), std::string::npos) << message;
}
