// SPDX-License-Identifier: MIT
// Internal to the aligner and to the combining phase, which feeds the aligner
// row by row: the aligner's workspace and row lending, and align_scores over
// any source of score rows. Tests and benchmarks include it too; nothing else
// should.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "align_strip.h"
#include "aligner.h"

namespace torve {

/// The patches (see RowPatch in align_strip.h) of a row that has none.
inline constexpr RowPatch NoRowPatches[1] = {{RowPatchEnd, 0.0}};

/// Reusable buffers of the aligner; grows to the largest matrix seen, never
/// beyond its memory budget.
///
/// The matrix is filled in strips of `lanes` rows, from the last strip up. The
/// scores of a strip are copied row by row into `strip_rows` or lent in place;
/// the D and E values of the row below the strip are kept in `d_row` and
/// `e_row`. The traceback keeps four decision bits per cell, packed two cells
/// to a byte by the vector kernels (one cell per byte by the scalar one).
///
/// When the bits of the whole matrix fit the budget they are kept at once
/// (the direct traceback). Otherwise the strips are grouped into bands from
/// the bottom; the D and E rows below some bands are kept as checkpoints, and
/// the bits of one band at a time are recomputed from the checkpoint below it,
/// from the top band down, as the traceback walks through them. The cells, the
/// kernel and so every bit are the same either way; only the work grows (see
/// align_checkpointed in aligner.cc).
struct AlignWorkspace {
  AlignKernel kernel = AlignKernel::Auto;  ///< kernel to use (tests pin one)
  /// Bytes the traceback bits and checkpoint rows may take together: the
  /// run's setting, handed down by its owner (combine's workers take it from
  /// TORVE_ALIGN_MEMORY_MB through the driver). Rows too long for one strip of
  /// bits and eight checkpoint rows in it get that much instead.
  size_t memory_budget = AlignMemoryBudget;

  // Set by align_prepare for the current matrix.
  AlignKernel active = AlignKernel::Scalar;
  size_t lanes = 1;         ///< rows per strip
  size_t width = 1;         ///< doubles per vector of the kernel
  size_t steps = 0;         ///< wavefront steps per strip
  size_t row_stride = 0;    ///< doubles between rows of strip_rows
  size_t trace_stride = 0;  ///< bytes of traceback per strip
  size_t front = 0;         ///< entries of d_row and e_row before column 0
  /// Checkpointed traceback: strips per band, checkpoint rows kept at most
  /// and fills of a band without its bits at most (band_strips 0: the direct
  /// traceback).
  size_t band_strips = 0;
  size_t checkpoint_slots = 0;
  size_t checkpoint_reps = 0;
  /// Columns before this one need not be filled (the checkpointed traceback
  /// sets it to where its path is: nothing to the left of it is read again).
  size_t first_column = 0;

  std::vector<double> strip_rows;
  /// Scores of each lane of the strip being filled: column c of lane k's row
  /// at lane_rows[k][c + k] (a row of strip_rows, or one the scores lend).
  std::vector<const double*> lane_rows;
  /// Cells of each lane's lent row that hold another value (see RowPatch).
  std::vector<const RowPatch*> lane_patches;
  std::vector<double> d_row, e_row;
  std::vector<uint8_t> trace;
  /// Checkpoint rows: per slot, D then E of columns 0..N-1 of a row below a band.
  std::vector<double> checkpoints;

  /// Where row i of a strip whose last row is top - 1 receives its scores.
  double* row_slot(size_t top, size_t i) {
    const size_t lane = i + lanes - top;
    // Made at the first copied row: rows that are all lent need no buffer.
    if (strip_rows.size() < lanes * row_stride) strip_rows.resize(lanes * row_stride);
    double* slot = strip_rows.data() + lane * row_stride;
    lane_rows[lane] = slot;
    lane_patches[lane] = NoRowPatches;
    return slot + (active == AlignKernel::Scalar ? 0 : lane);
  }
  /// Takes row i's scores from `row` (see align_scores) instead of a copy,
  /// with the cells of `patches` replaced as the kernel reads them.
  void lend_row(size_t top, size_t i, const double* row, const RowPatch* patches) {
    const size_t lane = i + lanes - top;
    lane_rows[lane] = row - (active == AlignKernel::Scalar ? 0 : lane);
    lane_patches[lane] = patches;
  }
  /// Bytes held by the buffers.
  size_t bytes() const {
    return traceback_bytes() +
           sizeof(double) * (strip_rows.capacity() + d_row.capacity() + e_row.capacity());
  }
  /// Bytes held for the traceback: its bits and the checkpoint rows.
  size_t traceback_bytes() const {
    return trace.capacity() + sizeof(double) * checkpoints.capacity();
  }
};

/// Doubles that must be readable before and after a row lent through
/// `scores.row_data` (the vector kernels read past both ends of a row; the
/// values there are never used).
inline constexpr size_t AlignRowPadding = 32;

/// Aligns an M x N score matrix whose rows are supplied on demand.
/// `scores.fill_row(i, out)` writes the N scores of row i into out[0..N);
/// `scores.cell(i, j)` returns one score (used for the paired columns of the result).
/// Scores may also offer `const double* row_data(size_t i)`: the N scores of
/// row i where they already are, with AlignRowPadding readable doubles on
/// either side and valid until the call returns, or nullptr to have fill_row
/// called. With a lent row, Scores may offer `const RowPatch*
/// row_patches(size_t i)`: the cells of row i whose scores differ from the
/// lent row, valid until the call returns; the vector kernels apply them as
/// they read the row, so that no row is copied to change a few cells. Rows
/// are asked for from the last one up; a matrix too large for the direct
/// traceback asks for them again, band by band (each pass from the bottom row
/// of a band up), so the rows must be the same every time. M or N may be 0.
template <class Scores>
void align_scores(AlignWorkspace& ws, size_t M, size_t N, Scores& scores, AlignResult& result);

/// A traceback chosen by the caller instead of the one the budget gives:
/// bands of `band_strips` strips (0: the plan the budget gives) and at most
/// `checkpoints` (at least 1) checkpoint rows. The cells and so the result
/// are the same whatever the plan; only the work and the memory differ.
struct BandPlan {
  size_t band_strips = 0;
  size_t checkpoints = 0;
};

/// align_scores with the traceback as `plan` says.
template <class Scores>
void align_scores(AlignWorkspace& ws, size_t M, size_t N, Scores& scores, AlignResult& result,
                  BandPlan plan);

// Implementation details of align_scores, shared with the template below.
/// Chooses the kernel and the traceback (direct, or checkpointed when the bits
/// of the whole matrix exceed ws.memory_budget, or as `plan` says) and sizes
/// the buffers.
void align_prepare(AlignWorkspace& ws, size_t M, size_t N, BandPlan plan);
/// Fills the strip of rows [top - lanes, top) (cut at row 0) once its scores
/// are in place, from the D and E rows below it; its bits go to `trace`.
void align_fill_strip(AlignWorkspace& ws, size_t N, size_t top, uint8_t* trace);
/// The direct traceback over the bits of the whole matrix.
void align_traceback(const AlignWorkspace& ws, size_t M, size_t N, AlignResult& result);

/// Puts the scores of the strip whose last row is top - 1 in place and fills
/// it (align_fill_strip), its bits to `trace`.
struct StripFiller {
  void* context;
  void (*fill)(void* context, size_t top, uint8_t* trace);
};
/// The checkpointed traceback: fills the matrix band by band as planned by
/// align_prepare and walks the path through each band's recomputed bits.
void align_checkpointed(AlignWorkspace& ws, size_t M, size_t N, StripFiller filler,
                        AlignResult& result);

template <class Scores>
void align_scores(AlignWorkspace& ws, size_t M, size_t N, Scores& scores, AlignResult& result) {
  align_scores(ws, M, N, scores, result, BandPlan{});
}

template <class Scores>
void align_scores(AlignWorkspace& ws, size_t M, size_t N, Scores& scores, AlignResult& result,
                  BandPlan plan) {
  align_prepare(ws, M, N, plan);
  const size_t lanes = ws.lanes;
  // The rows of one strip, from its last row up, then its fill.
  auto fill = [&](size_t top, uint8_t* trace) {
    const size_t first = top > lanes ? top - lanes : 0;
    for (size_t i = top; i-- > first;) {
      const double* lent = nullptr;
      if constexpr (requires { scores.row_data(i); }) lent = scores.row_data(i);
      const RowPatch* patches = NoRowPatches;
      if constexpr (requires { scores.row_patches(i); }) {
        if (lent) patches = scores.row_patches(i);
      }
      if (lent && (ws.active != AlignKernel::Scalar || patches->column == RowPatchEnd)) {
        ws.lend_row(top, i, lent, patches);
      } else if (lent) {
        // The scalar kernel reads its row straight: a patched row is copied.
        double* out = ws.row_slot(top, i);
        std::copy_n(lent, N, out);
        for (const RowPatch* p = patches; p->column != RowPatchEnd; ++p) {
          out[static_cast<size_t>(p->column)] = p->value;
        }
      } else {
        scores.fill_row(i, ws.row_slot(top, i));
      }
    }
    align_fill_strip(ws, N, top, trace);
  };
  if (ws.band_strips == 0) {
    // Strips from the last row up, every strip's bits kept.
    uint8_t* trace = ws.trace.data();
    for (size_t top = M; top > 0; top = top > lanes ? top - lanes : 0) {
      fill(top, trace);
      trace += ws.trace_stride;
    }
    align_traceback(ws, M, N, result);
  } else {
    using Fill = decltype(fill);
    const StripFiller filler{&fill, [](void* context, size_t top, uint8_t* trace) {
                               (*static_cast<Fill*>(context))(top, trace);
                             }};
    align_checkpointed(ws, M, N, filler, result);
  }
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
