// The equivalence engine: reversing and cutting alignments, the BLOSUM62
// background table, and the dynamic programme that aligns a score matrix
// (gap opening 5, extension 1, free end runs) into a list of columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service.h"

namespace torve {

// ---------------------------------------------------------------------------
// Slicing.

/// The alignment with its two sides swapped (IDs, PRIMS, SECOS); columns keep their order.
RESTAlignment Reverse(const RESTAlignment& alignment);

struct DummyPrims {
  std::string prims;     ///< masked text: residues start..end kept, '-' elsewhere
  int64_t start_index;   ///< column of residue `start`, or -1
  int64_t end_index;     ///< column after residue `end` (0 when it does not exist)
};
DummyPrims dummy_prims(std::string_view prims, int64_t start, int64_t end);

/// Cuts the alignment to residues query_start..query_end of PRIMS1 and
/// subject_start..subject_end of PRIMS2, rebuilding EQUIVALENCE and SCORE.
/// Ranges that do not give a valid cut end the run with a message naming the
/// alignment's identifiers and the ranges.
RESTAlignment slice_alignment(const RESTAlignment& alignment, int64_t query_start,
                              int64_t query_end, int64_t subject_start, int64_t subject_end);

// ---------------------------------------------------------------------------
// BLOSUM62.

inline constexpr double BLOSUM62Max = 11.0;

/// BLOSUM62 score of two letters (bytes); 0 for anything outside the 22 letters
/// A R N D C Q E G H I L K M F P S T W Y V B Z.
double blosum62(unsigned char a, unsigned char b);

// ---------------------------------------------------------------------------
// Matrix alignment.

using FloatRow = std::vector<double>;
using FloatMatrix = std::vector<FloatRow>;
using IntRow = std::vector<int64_t>;
using IntMatrix = std::vector<IntRow>;

FloatMatrix InitializeFloatMatrix(size_t size_a, size_t size_b);
IntMatrix InitializeIntMatrix(size_t size_a, size_t size_b);

/// One column of an alignment: A index, B index (-1 for a gap) and, for a
/// paired column, the input score (-1 in gap columns).
struct AlignedColumn {
  int32_t a;
  int32_t b;
  double score;
  bool operator==(const AlignedColumn&) const = default;
};

struct AlignResult {
  std::vector<AlignedColumn> columns;
  int64_t nalign = 0;    ///< paired columns with score > 0
  double sim_tot = 0.0;  ///< sum of those scores
};

/// Reusable buffers of the aligner; grows to the largest matrix seen, never shrinks.
/// Memory is one byte per cell plus three rows of doubles.
struct AlignWorkspace {
  std::vector<double> row_scores;  ///< scores of the row being filled (N)
  /// D and E of the row below (N + 1 cells each, the last one the boundary),
  /// overwritten in place by the row being filled.
  std::vector<double> d_row, e_row;
  std::vector<uint8_t> trace;  ///< one traceback code per cell, row after row (M x N)
};

/// Aligns an M x N score matrix whose rows are supplied on demand.
/// `scores.fill_row(i, out)` writes the N scores of row i into out[0..N);
/// `scores.cell(i, j)` returns one score (used for the paired columns of the result).
/// Identical results to AlignMatrix on the same numbers. M or N may be 0.
template <class Scores>
void align_scores(AlignWorkspace& ws, size_t M, size_t N, Scores& scores, AlignResult& result);

/// Aligns a ready matrix (rows of equal length); the aligned list comes back as
/// rows [a, b, score] with -1 for a missing side, as the dynamic programme defines.
struct AlignMatrixResult {
  FloatMatrix aligned;
  int64_t nalign = 0;
  double sim_tot = 0.0;
};
AlignMatrixResult AlignMatrix(const FloatMatrix& equivalence_matrix);

// Implementation details of align_scores, shared with the template below.
void align_prepare(AlignWorkspace& ws, size_t M, size_t N);
void align_fill_row(AlignWorkspace& ws, size_t M, size_t N, size_t i);
void align_traceback(const AlignWorkspace& ws, size_t M, size_t N, AlignResult& result);

template <class Scores>
void align_scores(AlignWorkspace& ws, size_t M, size_t N, Scores& scores, AlignResult& result) {
  align_prepare(ws, M, N);
  for (size_t i = M; i-- > 0;) {
    scores.fill_row(i, ws.row_scores.data());
    align_fill_row(ws, M, N, i);
  }
  align_traceback(ws, M, N, result);
  result.nalign = 0;
  result.sim_tot = 0.0;
  for (AlignedColumn& c : result.columns) {
    if (c.a >= 0 && c.b >= 0) {
      c.score = scores.cell(static_cast<size_t>(c.a), static_cast<size_t>(c.b));
      if (c.score > 0) {
        ++result.nalign;
        result.sim_tot += c.score;
      }
    } else {
      c.score = -1;
    }
  }
}

}  // namespace torve
