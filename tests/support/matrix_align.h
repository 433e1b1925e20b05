// SPDX-License-Identifier: MIT
// Whole score matrices for the tests and benchmarks: zero-filled matrices of
// doubles and integers, the aligner run over a ready matrix (rows [a, b, score]
// as the dynamic programme defines its aligned list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.h"

namespace torve_test {

using FloatRow = std::vector<double>;
using FloatMatrix = std::vector<FloatRow>;
using IntRow = std::vector<int64_t>;
using IntMatrix = std::vector<IntRow>;

FloatMatrix InitializeFloatMatrix(size_t size_a, size_t size_b);
IntMatrix InitializeIntMatrix(size_t size_a, size_t size_b);

/// The aligned list as rows [a, b, score] with -1 for a missing side, and the
/// count and sum of the paired scores above 0.
struct AlignMatrixResult {
  FloatMatrix aligned;
  int64_t nalign = 0;
  double sim_tot = 0.0;
};

/// Aligns a ready matrix (rows of equal length) with the client's aligner.
AlignMatrixResult AlignMatrix(const FloatMatrix& equivalence_matrix);

}  // namespace torve_test
