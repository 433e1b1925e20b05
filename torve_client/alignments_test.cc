// SPDX-License-Identifier: MIT
// The compact store of downloaded alignments: every paired column comes back
// as it went in (runs, gaps on either side, large skips, characters that are
// not digits), keys are plain text (later records replace earlier ones, the
// swapped key is another alignment).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "alignments.h"
#include "client_extras.h"

namespace {

using Column = std::tuple<uint32_t, uint32_t, unsigned char>;

torve::StoredAlignment find(const torve::DomainAlignments& store, const std::string& key) {
  const auto by_key = torve_test::alignments_by_key(store);
  const auto it = by_key.find(key);
  return it == by_key.end() ? torve::StoredAlignment{} : it->second;
}

std::vector<Column> stored_columns(const torve::DomainAlignments& store, const std::string& key) {
  std::vector<Column> out;
  const torve::StoredAlignment found = find(store, key);
  EXPECT_NE(found.data, nullptr) << key;
  if (!found.data) return out;
  found.for_each_column(
      [&](uint32_t a, uint32_t b, unsigned char c) { out.emplace_back(a, b, c); });
  return out;
}

void keep(torve::DomainAlignments& store, const std::string& key,
          const std::vector<Column>& columns) {
  torve::AlignmentEncoder encoder;
  encoder.clear();
  for (const auto& [a, b, c] : columns) encoder.add(a, b, c);
  store.insert_or_assign(key, encoder);
}

TEST(AlignmentStore, ColumnsComeBackAsTheyWentIn) {
  const std::vector<std::pair<std::string, std::vector<Column>>> cases = {
      {"no paired column", {}},
      {"one column at the start", {{0, 0, '7'}}},
      {"one run", {{3, 5, '0'}, {4, 6, '9'}, {5, 7, '1'}, {6, 8, '2'}}},
      {"gap on A only", {{0, 0, '1'}, {1, 1, '2'}, {2, 4, '3'}, {3, 5, '4'}}},
      {"gap on B only", {{0, 0, '1'}, {4, 1, '2'}, {5, 2, '3'}}},
      {"gaps on both sides", {{1, 2, '5'}, {3, 9, '6'}, {4, 10, '6'}, {8, 11, '6'}}},
      {"skips needing several bytes",
       {{200, 70000, '3'}, {201, 70001, '4'}, {5000000, 70002, '5'}}},
      {"characters that are not digits",
       {{0, 0, 'x'}, {1, 1, '4'}, {2, 2, ' '}, {3, 3, 0xFF}, {4, 4, '\0'}, {9, 9, ':'}}},
      {"odd count ending in a letter", {{0, 0, '1'}, {1, 1, '2'}, {2, 2, 'A'}}},
  };
  torve::DomainAlignments store;
  uint64_t columns = 0;
  for (const auto& [key, cols] : cases) {
    keep(store, key, cols);
    columns += cols.size();
  }
  for (const auto& [key, cols] : cases) EXPECT_EQ(stored_columns(store, key), cols) << key;
  EXPECT_EQ(store.size(), cases.size());
  EXPECT_EQ(store.paired_columns(), columns);
}

TEST(AlignmentStore, KeysAreTextLaterRecordsReplaceEarlierOnes) {
  torve::DomainAlignments store;
  EXPECT_EQ(find(store, "a_b").data, nullptr);
  keep(store, "a_b", {{0, 0, '1'}});
  keep(store, "b_a", {{0, 0, '2'}});
  // "a" + "_" + "b_c" and "a_b" + "_" + "c" are one key.
  keep(store, "a_b_c", {{0, 0, '3'}});
  keep(store, "a_b_c", {{1, 1, '4'}, {2, 2, '5'}});
  EXPECT_EQ(stored_columns(store, "a_b"), (std::vector<Column>{{0, 0, '1'}}));
  EXPECT_EQ(stored_columns(store, "b_a"), (std::vector<Column>{{0, 0, '2'}}));
  EXPECT_EQ(stored_columns(store, "a_b_c"), (std::vector<Column>{{1, 1, '4'}, {2, 2, '5'}}));
  EXPECT_EQ(find(store, "a_").data, nullptr);
  EXPECT_EQ(find(store, "").data, nullptr);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.paired_columns(), 4u);
}

// Many alignments (the index grows several times, small and large records
// share and leave the blocks), each found again with its own columns.
TEST(AlignmentStore, ManyAlignmentsStayFindable) {
  torve::DomainAlignments store;
  auto columns_of = [](uint32_t n) {
    std::vector<Column> cols;
    const uint32_t length = n % 97 == 0 ? 20000 : 80 + n % 50;  // some large records
    uint32_t a = n % 5;
    uint32_t b = n % 3;
    for (uint32_t i = 0; i < length; ++i) {
      cols.emplace_back(a, b, static_cast<unsigned char>('0' + (i * n) % 10));
      a += 1 + (i % 11 == 10);  // a gap every eleven columns, as structural runs go
      b += 1 + (i % 13 == 12);
    }
    return cols;
  };
  const uint32_t count = 5000;
  for (uint32_t n = 0; n < count; ++n) {
    keep(store, "d" + std::to_string(n) + "_e" + std::to_string(n * 7), columns_of(n));
  }
  ASSERT_EQ(store.size(), count);
  for (uint32_t n = 0; n < count; n += 97) {
    EXPECT_EQ(stored_columns(store, "d" + std::to_string(n) + "_e" + std::to_string(n * 7)),
              columns_of(n))
        << n;
  }
  EXPECT_EQ(find(store, "e0_d0").data, nullptr);
}

}  // namespace
