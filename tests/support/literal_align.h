// SPDX-License-Identifier: MIT
// A plain, literal matrix aligner: seven full (M+1) x (N+1) work matrices, the
// recurrence written out cell by cell. It is slow and memory hungry on purpose;
// it serves as the reference that the fast aligner is checked against.
#pragma once

#include "matrix_align.h"

namespace torve_test {

/// Aligns a matrix with at least one row, exactly as the dynamic programme is defined.
AlignMatrixResult literal_align_matrix(const FloatMatrix& equivalence_matrix);

}  // namespace torve_test
