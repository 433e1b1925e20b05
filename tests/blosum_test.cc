// SPDX-License-Identifier: MIT
// The BLOSUM62 table against the classic published matrix, read from the copy
// that Debian's libparasail-dev ships. That copy is first checked against the
// telling entries of the classic matrix: the later NCBI revision (the one that
// adds J) scores B-N, Z-Q and B-Z differently and must not be the reference.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "test_util.h"

namespace {

const char* const ParasailBlosum62 = "/usr/include/parasail/matrices/blosum62.h";

// The scores of parasail's table by letter pair, parsed from the C source: the
// letter order is its alphabet string, the numbers follow "parasail_blosum62_[] = {".
std::map<std::pair<char, char>, int> read_parasail_blosum62() {
  const std::string text = torve_test::read_file(ParasailBlosum62);
  std::map<std::pair<char, char>, int> table;
  const std::string start = "parasail_blosum62_[] = {";
  const size_t begin = text.find(start);
  const size_t end = text.find("};", begin);
  const std::string letters = "ARNDCQEGHILKMFPSTWYVBZX*";
  if (begin == std::string::npos || end == std::string::npos ||
      text.find('"' + letters + '"') == std::string::npos) {
    return table;
  }
  std::string body = text.substr(begin + start.size(), end - begin - start.size());
  body = std::regex_replace(body, std::regex(R"(/\*.*?\*/)"), " ");
  std::vector<int> numbers;
  const std::regex number(R"(-?\d+)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), number);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi(it->str()));
  }
  if (numbers.size() != letters.size() * letters.size()) return table;
  for (size_t r = 0; r < letters.size(); ++r) {
    for (size_t c = 0; c < letters.size(); ++c) {
      table[{letters[r], letters[c]}] = numbers[r * letters.size() + c];
    }
  }
  return table;
}

}  // namespace

TEST(Blosum62, EveryEntryMatchesTheClassicMatrix) {
  const auto classic = read_parasail_blosum62();
  ASSERT_FALSE(classic.empty()) << ParasailBlosum62 << " missing or unreadable (scripts/setup.sh)";
  // The outside copy must agree with the classic matrix's telling entries first.
  const std::vector<std::tuple<char, char, int>> telling = {
      {'A', 'A', 4},  {'C', 'C', 9}, {'W', 'W', 11}, {'H', 'H', 8}, {'P', 'P', 7}, {'A', 'R', -1},
      {'W', 'N', -4}, {'B', 'D', 4}, {'Z', 'E', 4},  {'B', 'N', 3}, {'Z', 'Q', 3}, {'B', 'Z', 1}};
  for (auto [a, b, score] : telling) {
    ASSERT_EQ(classic.at({a, b}), score) << "outside copy is not the classic matrix at " << a << b;
    ASSERT_EQ(classic.at({b, a}), score) << "outside copy is not the classic matrix at " << b << a;
  }
  const std::string letters = "ARNDCQEGHILKMFPSTWYVBZ";
  int checked = 0;
  for (char a : letters) {
    for (char b : letters) {
      EXPECT_EQ(torve::blosum62(a, b), classic.at({a, b})) << a << b;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 22 * 22);
  EXPECT_EQ(torve::blosum62('W', 'W'), torve::BLOSUM62Max);
}

TEST(Blosum62, OutsideTheTableIsZero) {
  EXPECT_EQ(torve::blosum62('A', 'R'), -1.0);
  EXPECT_EQ(torve::blosum62('R', 'A'), -1.0);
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
}
