// SPDX-License-Identifier: MIT
// Internal to the aligner: the wavefront fill of one strip of rows, built once
// per instruction set (align_sse2.cc, align_avx2.cc, align_avx512.cc on x86-64,
// align_neon.cc on arm64) and chosen at run time.
#pragma once

#include <cstdint>

namespace torve {

/// The aligner's costs, shared by the scalar fill and the vector kernels: a gap
/// costs AlignGapOpen for its first residue and AlignGapExtend for each further
/// one, and BlockingScore marks the boundary cells no path may come from.
inline constexpr double AlignGapOpen = 5.0;
inline constexpr double AlignGapExtend = 1.0;
inline constexpr double BlockingScore = -2000.0;

/// One cell of a lent row whose score is another value than the row holds: a
/// structural equivalence over a background row shared by many rows. A row's
/// patches come in descending column order, each column once, and end with
/// an entry whose column is RowPatchEnd.
struct RowPatch {
  int64_t column;
  double value;
};
inline constexpr int64_t RowPatchEnd = INT64_MIN;

/// One strip of `lanes` rows. Lane k holds row top - lanes + k; at wavefront
/// step u it computes column u - k, so that each step is one anti-diagonal of
/// the strip and its cells depend only on the step before (right neighbours,
/// cells below) and the one before that (diagonal neighbours). Steps run from
/// `steps` - 1 down to 0; before a lane's first column and after its last one
/// it computes values that are never used.
struct StripJob {
  /// Scores: column c of lane k's row at rows[k][c + k], so that the scores
  /// of step u are element u of every lane's row; readable from index 0 to
  /// steps - 1 (what lies outside the row's columns is never used).
  const double* const* rows;
  /// Per lane, the cells whose scores replace those of its row: column c of
  /// lane k is read at step c + k. Descending columns, ended by RowPatchEnd.
  const RowPatch* const* patches;
  /// D and E of the row below the strip by column, in place: the strip reads
  /// column u - (lanes - 1) and writes its top row's column u at step u.
  /// Valid from index -(lanes - 1) to steps - 1.
  double* d;
  double* e;
  /// Decision bits of the strip: for step u and vector v, `width` / 2 bytes at
  /// (u * vectors + v) * width / 2, holding four planes of `width` bits (lane
  /// order): pair taken, A run taken over B run, E extends, F extends.
  uint8_t* trace;
  int64_t columns;    ///< N
  int64_t steps;      ///< multiple of the vector width, at least N + lanes - 1
  int64_t row0_lane;  ///< lane of row 0 (its B runs cost nothing), or -1
  /// Steps below this one (a multiple of the vector width) are not computed:
  /// every lane still computes every column from first_step on, exactly, when
  /// the row below is exact there, since no cell depends on a column to its
  /// left. The columns before it are left as they are. 0 computes them all.
  int64_t first_step;
};

// Vectors per strip of each kernel: several independent vectors per step hide
// the latency of the chain from one step to the next.
inline constexpr int Sse2Vectors = 2;
inline constexpr int Avx2Vectors = 2;
inline constexpr int Avx512Vectors = 2;
inline constexpr int NeonVectors = 2;

void align_strip_sse2(const StripJob& job);
void align_strip_avx2(const StripJob& job);
void align_strip_avx512(const StripJob& job);
void align_strip_neon(const StripJob& job);

}  // namespace torve
