// SPDX-License-Identifier: MIT
#include "literal_align.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace torve_test {

// Fills D, the best score from cell (i, j) to the end, from the last corner back to (0, 0). E
// holds the paths that begin by skipping rows, F those that begin by skipping columns. P1 and P2
// record the cell that each choice leads to, so the walk forward from (0, 0) only has to follow
// them. Its pairs and one-sided steps become the result rows, and pairs scoring above 0 are
// counted and summed.
AlignMatrixResult literal_align_matrix(const FloatMatrix& equivalence_matrix) {
  const int64_t M = static_cast<int64_t>(equivalence_matrix.size());
  const int64_t N = static_cast<int64_t>(equivalence_matrix[0].size());
  const size_t rows = static_cast<size_t>(M + 1);
  const size_t cols = static_cast<size_t>(N + 1);
  FloatMatrix D = InitializeFloatMatrix(rows, cols);
  FloatMatrix E = InitializeFloatMatrix(rows, cols);
  FloatMatrix F = InitializeFloatMatrix(rows, cols);
  IntMatrix P1 = InitializeIntMatrix(rows, cols);
  IntMatrix P2 = InitializeIntMatrix(rows, cols);
  IntMatrix pE = InitializeIntMatrix(rows, cols);
  IntMatrix pF = InitializeIntMatrix(rows, cols);

  const double gap_open = 5.0;
  const double gap_extend = 1.0;
  const double blocking = -2000.0;

  // The zero borders of D make the rest of one side free once the other has ended. The blocked E
  // and F make opening win next to the border, -5 against -2001, so the unset 0 in pE or pF is not
  // copied from there.
  for (int64_t i = 0; i <= M; ++i) {
    E[i][N] = blocking;
    F[i][N] = blocking;
    if (i < M) D[i][N] = 0;
  }
  for (int64_t j = 0; j <= N; ++j) {
    E[M][j] = blocking;
    F[M][j] = blocking;
    if (j < N) D[M][j] = 0;
  }
  for (int64_t i = 0; i < M; ++i) {
    for (int64_t j = 0; j < N; ++j) D[i][j] = equivalence_matrix[i][j];
  }

  for (int64_t i = M - 1; i >= 0; --i) {
    for (int64_t j = N - 1; j >= 0; --j) {
      double a_open = gap_open, a_extend = gap_extend;
      // Rows skipped ahead of column 0 are free. Inside the matrix the first costs 5 and each
      // further one 1, so three cost 5 + 1 + 1 = 7.
      if (j == 0) a_open = a_extend = 0.0;
      double b_open = gap_open, b_extend = gap_extend;
      if (i == 0) b_open = b_extend = 0.0;

      double extend = E[i + 1][j] - a_extend;
      double open = D[i + 1][j] - a_open;
      // A tie goes to opening, which keeps the gap shorter; the reference depends on such tie
      // rules for its path.
      if (extend > open) {
        E[i][j] = extend;
        pE[i][j] = pE[i + 1][j];
      } else {
        E[i][j] = open;
        pE[i][j] = i + 1;
      }

      extend = F[i][j + 1] - b_extend;
      open = D[i][j + 1] - b_open;
      if (extend > open) {
        F[i][j] = extend;
        pF[i][j] = pF[i][j + 1];
      } else {
        F[i][j] = open;
        pF[i][j] = j + 1;
      }

      double gap;
      if (E[i][j] > F[i][j]) {
        gap = E[i][j];
        P1[i][j] = pE[i][j];
        P2[i][j] = j;
      } else {
        gap = F[i][j];
        P1[i][j] = i;
        P2[i][j] = pF[i][j];
      }

      // D[i][j] still holds the raw score here, while D[i + 1][j + 1] is final because both loops
      // run downwards. A pair wins a tie with a gap.
      double pair = D[i][j] + D[i + 1][j + 1];
      if (pair >= gap) {
        D[i][j] = pair;
        P1[i][j] = i + 1;
        P2[i][j] = j + 1;
      } else {
        D[i][j] = gap;
      }
    }
  }

  std::vector<std::pair<int64_t, int64_t>> path;
  int64_t c = 0, d = 0;
  while (c < M && d < N) {
    const int64_t p1 = P1[c][d];
    const int64_t p2 = P2[c][d];
    // A gap leaves one coordinate unchanged and a pair moves both by one, so comparing with the
    // current cell tells them apart.
    if (p1 == c) {
      for (int64_t k = d; k < p2; ++k) path.emplace_back(-1, k);
    } else if (p2 == d) {
      for (int64_t k = c; k < p1; ++k) path.emplace_back(k, -1);
    } else {
      path.emplace_back(c, d);
    }
    c = p1;
    d = p2;
  }
  if (c == M && d < N) {
    for (int64_t k = d; k < N; ++k) path.emplace_back(-1, k);
  } else if (c < M && d == N) {
    for (int64_t k = c; k < M; ++k) path.emplace_back(k, -1);
  }

  AlignMatrixResult result;
  for (auto [a, b] : path) {
    if (a >= 0 && b >= 0) {
      // The score comes from the input, since D now holds sums.
      const double score = equivalence_matrix[a][b];
      result.aligned.push_back({static_cast<double>(a), static_cast<double>(b), score});
      if (score > 0) {
        ++result.nalign;
        result.sim_tot += score;
      }
    } else {
      result.aligned.push_back({static_cast<double>(a), static_cast<double>(b), -1.0});
    }
  }
  return result;
}

}  // namespace torve_test
