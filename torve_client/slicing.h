// SPDX-License-Identifier: MIT
// Alignment slicing: an alignment cut down to a residue range on each side,
// with its equivalence digits and score made to match, and the masking of one
// side's residues behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records.h"

namespace torve {

/// Cuts the alignment to residues query_start..query_end of PRIMS1 and
/// subject_start..subject_end of PRIMS2, rebuilding EQUIVALENCE and SCORE.
/// Ranges that do not give a valid cut end the run with a message naming the
/// alignment's identifiers and the ranges.
RESTAlignment slice_alignment(const RESTAlignment& alignment, int64_t query_start,
                              int64_t query_end, int64_t subject_start, int64_t subject_end);

/// Masked side of an alignment, as slice_alignment cuts it.
struct DummyPrims {
  std::string prims;    ///< masked text: residues start..end kept, '-' elsewhere
  int64_t start_index;  ///< column of residue `start`, or -1
  int64_t end_index;    ///< column after residue `end` (0 when it does not exist)
};
DummyPrims dummy_prims(std::string_view prims, int64_t start, int64_t end);

}  // namespace torve
