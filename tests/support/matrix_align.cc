// SPDX-License-Identifier: MIT
#include "matrix_align.h"

#include <algorithm>

#include "aligner_internal.h"

namespace torve_test {

// Builds zero-filled matrices and runs the client's aligner over a ready score matrix. AlignMatrix
// wraps the matrix in MatrixScores, through which align_scores reads rows and cells, then turns
// the aligned columns into rows of doubles and carries over the count and sum.
FloatMatrix InitializeFloatMatrix(size_t size_a, size_t size_b) {
  return FloatMatrix(size_a, FloatRow(size_b, 0.0));
}

IntMatrix InitializeIntMatrix(size_t size_a, size_t size_b) {
  return IntMatrix(size_a, IntRow(size_b, 0));
}

namespace {

// Rows of a ready matrix, for align_scores.
struct MatrixScores {
  const FloatMatrix& matrix;
  size_t columns;
  void fill_row(size_t i, double* out) const { std::copy_n(matrix[i].data(), columns, out); }
  double cell(size_t i, size_t j) const { return matrix[i][j]; }
};

}  // namespace

AlignMatrixResult AlignMatrix(const FloatMatrix& equivalence_matrix) {
  const size_t M = equivalence_matrix.size();
  // An empty matrix has no row 0 to measure, so its width is taken as 0.
  const size_t N = M == 0 ? 0 : equivalence_matrix[0].size();
  torve::AlignWorkspace ws;
  torve::AlignResult aligned;
  // This holds a reference, so the matrix must stay in place until align_scores returns.
  MatrixScores scores{equivalence_matrix, N};
  torve::align_scores(ws, M, N, scores, aligned);

  AlignMatrixResult result;
  result.aligned.reserve(aligned.columns.size());
  for (const torve::AlignedColumn& c : aligned.columns) {
    result.aligned.push_back({static_cast<double>(c.a), static_cast<double>(c.b), c.score});
  }
  result.nalign = aligned.nalign;
  result.sim_tot = aligned.sim_tot;
  return result;
}

}  // namespace torve_test
