// The BLOSUM62 table against the matrix file that Debian's ncbi-data ships.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"

TEST(Blosum62, EveryEntryMatchesPublishedMatrix) {
  std::ifstream file("/usr/share/ncbi/data/BLOSUM62");
  ASSERT_TRUE(file) << "install ncbi-data (scripts/setup.sh)";
  std::string line;
  std::vector<char> columns;
  int checked = 0;
  const std::string letters = "ARNDCQEGHILKMFPSTWYVBZ";
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    if (columns.empty()) {
      char c;
      while (in >> c) columns.push_back(c);
      continue;
    }
    char row;
    in >> row;
    for (char col : columns) {
      int score;
      in >> score;
      bool in_table = letters.find(row) != std::string::npos &&
                      letters.find(col) != std::string::npos;
      double expected = in_table ? score : 0.0;
      EXPECT_EQ(torve::blosum62(row, col), expected) << row << col;
      if (in_table) ++checked;
    }
  }
  EXPECT_EQ(checked, 22 * 22);
}

TEST(Blosum62, OutsideTheTableIsZero) {
  EXPECT_EQ(torve::blosum62('W', 'W'), torve::BLOSUM62Max);
  EXPECT_EQ(torve::blosum62('A', 'R'), -1.0);
  for (auto [a, b] : std::vector<std::pair<char, char>>{
           {'X', 'A'}, {'A', 'X'}, {'a', 'a'}, {'-', '-'}, {'*', '*'}, {'J', 'J'}, {'U', 'A'}}) {
    EXPECT_EQ(torve::blosum62(a, b), 0.0) << a << b;
  }
}
