// SPDX-License-Identifier: MIT
// The BLOSUM62 table against the classic matrix as published with NCBI BLAST,
// stated here in its printed form, and against the entries that tell the
// classic matrix from the later revision (the one that adds J scores B-N, Z-Q
// and B-Z differently); every byte outside the 22 letters scores 0.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blosum.h"

namespace {

const std::string Letters = "ARNDCQEGHILKMFPSTWYVBZ";

// The published matrix, rows and columns in the order of Letters (its X and *
// columns left out).
const char* const Published = R"(
   A  R  N  D  C  Q  E  G  H  I  L  K  M  F  P  S  T  W  Y  V  B  Z
A  4 -1 -2 -2  0 -1 -1  0 -2 -1 -1 -1 -1 -2 -1  1  0 -3 -2  0 -2 -1
R -1  5  0 -2 -3  1  0 -2  0 -3 -2  2 -1 -3 -2 -1 -1 -3 -2 -3 -1  0
N -2  0  6  1 -3  0  0  0  1 -3 -3  0 -2 -3 -2  1  0 -4 -2 -3  3  0
D -2 -2  1  6 -3  0  2 -1 -1 -3 -4 -1 -3 -3 -1  0 -1 -4 -3 -3  4  1
C  0 -3 -3 -3  9 -3 -4 -3 -3 -1 -1 -3 -1 -2 -3 -1 -1 -2 -2 -1 -3 -3
Q -1  1  0  0 -3  5  2 -2  0 -3 -2  1  0 -3 -1  0 -1 -2 -1 -2  0  3
E -1  0  0  2 -4  2  5 -2  0 -3 -3  1 -2 -3 -1  0 -1 -3 -2 -2  1  4
G  0 -2  0 -1 -3 -2 -2  6 -2 -4 -4 -2 -3 -3 -2  0 -2 -2 -3 -3 -1 -2
H -2  0  1 -1 -3  0  0 -2  8 -3 -3 -1 -2 -1 -2 -1 -2 -2  2 -3  0  0
I -1 -3 -3 -3 -1 -3 -3 -4 -3  4  2 -3  1  0 -3 -2 -1 -3 -1  3 -3 -3
L -1 -2 -3 -4 -1 -2 -3 -4 -3  2  4 -2  2  0 -3 -2 -1 -2 -1  1 -4 -3
K -1  2  0 -1 -3  1  1 -2 -1 -3 -2  5 -1 -3 -1  0 -1 -3 -2 -2  0  1
M -1 -1 -2 -3 -1  0 -2 -3 -2  1  2 -1  5  0 -2 -1 -1 -1 -1  1 -3 -1
F -2 -3 -3 -3 -2 -3 -3 -3 -1  0  0 -3  0  6 -4 -2 -2  1  3 -1 -3 -3
P -1 -2 -2 -1 -3 -1 -1 -2 -2 -3 -3 -1 -2 -4  7 -1 -1 -4 -3 -2 -2 -1
S  1 -1  1  0 -1  0  0  0 -1 -2 -2  0 -1 -2 -1  4  1 -3 -2 -2  0  0
T  0 -1  0 -1 -1 -1 -1 -2 -2 -1 -1 -1 -1 -2 -1  1  5 -2 -2  0 -1 -1
W -3 -3 -4 -4 -2 -2 -3 -2 -2 -3 -2 -3 -1  1 -4 -3 -2 11  2 -3 -4 -3
Y -2 -2 -2 -3 -2 -1 -2 -3  2 -1 -1 -2 -1  3 -3 -2 -2  2  7 -1 -3 -2
V  0 -3 -3 -3 -1 -2 -2 -3 -3  3  1 -2  1 -1 -2 -2  0 -3 -1  4 -3 -2
B -2 -1  3  4 -3  0  1 -1  0 -3 -4  0 -3 -3 -2  0 -1 -4 -3 -3  4  1
Z -1  0  0  1 -3  3  4 -2  0 -3 -3  1 -1 -3 -1  0 -1 -3 -2 -2  1  4
)";

// The scores of Published, row by row; a malformed text gives what it could read.
std::vector<std::vector<int>> published_rows() {
  std::istringstream text(Published);
  std::string header;
  std::getline(text, header);  // the empty first line
  std::getline(text, header);  // the column letters
  std::vector<std::vector<int>> rows;
  char letter = 0;
  while (text >> letter) {
    std::vector<int> row(Letters.size());
    for (int& score : row) text >> score;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

TEST(Blosum62, TellingEntriesOfTheClassicMatrix) {
  const std::vector<std::tuple<char, char, int>> telling = {
      {'A', 'A', 4},  {'C', 'C', 9}, {'W', 'W', 11}, {'H', 'H', 8}, {'P', 'P', 7}, {'A', 'R', -1},
      {'W', 'N', -4}, {'B', 'D', 4}, {'Z', 'E', 4},  {'B', 'N', 3}, {'Z', 'Q', 3}, {'B', 'Z', 1}};
  const std::vector<std::vector<int>> rows = published_rows();
  ASSERT_EQ(rows.size(), Letters.size());
  for (auto [a, b, score] : telling) {
    EXPECT_EQ(torve::blosum62(a, b), score) << a << b;
    EXPECT_EQ(torve::blosum62(b, a), score) << b << a;
    // The stated matrix is the classic one too.
    EXPECT_EQ(rows[Letters.find(a)][Letters.find(b)], score) << a << b;
  }
  EXPECT_EQ(torve::BLOSUM62Max, 11.0);
}

TEST(Blosum62, EveryEntryIsThePublishedScore) {
  const std::vector<std::vector<int>> rows = published_rows();
  ASSERT_EQ(rows.size(), Letters.size());
  for (size_t r = 0; r < Letters.size(); ++r) {
    for (size_t c = 0; c < Letters.size(); ++c) {
      const char a = Letters[r];
      const char b = Letters[c];
      EXPECT_EQ(torve::blosum62(a, b), rows[r][c]) << a << b;
      EXPECT_EQ(rows[r][c], rows[c][r]) << "the stated matrix is not symmetric at " << a << b;
      // The largest score, 11, is W against W alone.
      if (a != 'W' || b != 'W') {
        EXPECT_LT(torve::blosum62(a, b), torve::BLOSUM62Max) << a << b;
      }
    }
  }
}

TEST(Blosum62, OutsideTheTableIsZero) {
  for (auto [a, b] : std::vector<std::pair<char, char>>{{'X', 'A'},
                                                        {'A', 'X'},
                                                        {'a', 'a'},
                                                        {'-', '-'},
                                                        {'*', '*'},
                                                        {'J', 'J'},
                                                        {'U', 'A'},
                                                        {'b', 'n'},
                                                        {'X', 'X'}}) {
    EXPECT_EQ(torve::blosum62(a, b), 0.0) << a << b;
  }
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    if (Letters.find(c) != std::string::npos) continue;
    EXPECT_EQ(torve::blosum62(c, 'A'), 0.0) << byte;
    EXPECT_EQ(torve::blosum62('A', c), 0.0) << byte;
  }
}
