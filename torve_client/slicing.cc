// SPDX-License-Identifier: MIT
#include "slicing.h"

#include <algorithm>
#include <string>

#include "report.h"
#include "text.h"

namespace torve {

DummyPrims dummy_prims(std::string_view prims, int64_t start, int64_t end) {
  DummyPrims result{std::string(prims.size(), '-'), -1, -1};
  int64_t count = 0;
  // The count is tested before each column: once it has passed `end` no later
  // column can be kept or mark an index.
  for (size_t j = 0; j < prims.size() && count <= end; ++j) {
    const char c = prims[j];
    const bool residue = c != '-';
    if (residue) ++count;
    if (residue && start <= count && count <= end) result.prims[j] = c;
    if (count == start && result.start_index == -1) result.start_index = static_cast<int64_t>(j);
    if (count == end && result.end_index == -1) result.end_index = static_cast<int64_t>(j);
  }
  result.end_index += 1;
  return result;
}

RESTAlignment slice_alignment(const RESTAlignment& alignment, int64_t query_start,
                              int64_t query_end, int64_t subject_start, int64_t subject_end) {
  DummyPrims query = dummy_prims(alignment.PRIMS1, query_start, query_end);
  DummyPrims subject = dummy_prims(alignment.PRIMS2, subject_start, subject_end);
  const int64_t start_index = std::min(query.start_index, subject.start_index);
  const int64_t end_index = std::max(query.end_index, subject.end_index);

  // The cut needs both start residues, an end residue on at least one side and
  // texts that reach the end column; anything else has no meaningful result.
  auto reaches = [&](const std::string& text) {
    return end_index <= static_cast<int64_t>(text.size());
  };
  if (start_index < 0 || end_index <= start_index || !reaches(alignment.PRIMS1) ||
      !reaches(alignment.PRIMS2) || !reaches(alignment.SECOS1) || !reaches(alignment.SECOS2) ||
      !reaches(alignment.EQUIVALENCE)) {
    fatal("cannot cut alignment " + alignment.ID1 + " / " + alignment.ID2 + " to residues " +
          std::to_string(query_start) + ".." + std::to_string(query_end) + " (first side) and " +
          std::to_string(subject_start) + ".." + std::to_string(subject_end) +
          " (second side): columns " + std::to_string(start_index) + ".." +
          std::to_string(end_index) + " of texts of lengths " +
          std::to_string(alignment.PRIMS1.size()) + ", " + std::to_string(alignment.SECOS1.size()) +
          ", " + std::to_string(alignment.PRIMS2.size()) + ", " +
          std::to_string(alignment.SECOS2.size()) + ", " +
          std::to_string(alignment.EQUIVALENCE.size()));
  }

  const size_t from = static_cast<size_t>(start_index);
  const size_t count = static_cast<size_t>(end_index - start_index);
  RESTAlignment cut = alignment;
  cut.PRIMS1 = query.prims.substr(from, count);
  cut.PRIMS2 = subject.prims.substr(from, count);
  cut.SECOS1 = alignment.SECOS1.substr(from, count);
  cut.SECOS2 = alignment.SECOS2.substr(from, count);
  cut.EQUIVALENCE = alignment.EQUIVALENCE.substr(from, count);

  // Only columns with residues on both sides keep their digit.
  int64_t score = 0;
  for (size_t k = 0; k < count; ++k) {
    if (cut.PRIMS1[k] == '-' || cut.PRIMS2[k] == '-') cut.EQUIVALENCE[k] = '0';
    const char c = cut.EQUIVALENCE[k];
    if (c < '0' || c > '9') {
      fatal_non_digit(c, "equivalence of alignment " + alignment.ID1 + " / " + alignment.ID2 +
                             ", column " + std::to_string(from + k));
    }
    score += c - '0';
  }
  cut.SCORE = score;
  return cut;
}

}  // namespace torve
