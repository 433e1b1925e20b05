// SPDX-License-Identifier: MIT
// The matrix aligner: the dynamic programme that aligns a score matrix (gap
// opening 5, extension 1, free end runs) into a list of columns, its fill
// kernels and its memory budget. Its workspace and align_scores are in
// aligner_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torve {

class Env;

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

/// The fill kernels of the aligner. All give identical results; they differ in
/// how many cells they compute at once. Auto takes the widest this CPU runs.
enum class AlignKernel : uint8_t {
  Auto,
  Scalar,  ///< one cell at a time, row after row
  Sse2,    ///< wavefronts over strips of rows, 2 doubles per vector
  Avx2,    ///< 4 doubles per vector
  Avx512,  ///< 8 doubles per vector
  Neon,    ///< arm64 Advanced SIMD, 2 doubles per vector
};

/// Bytes of traceback one workspace may hold by default, checkpoint rows
/// included (see AlignWorkspace::memory_budget). 64 MiB holds the direct
/// traceback of every ordinary pair (the vector kernels keep half a byte per
/// cell, so up to about 11,500 x 11,500 residues; the scalar one a byte per
/// cell); longer pairs are aligned in bands recomputed from checkpoint rows,
/// with the same result, two 100,000-residue chains in about twice the
/// processor time of the direct traceback. A few tens of MB per worker keep a
/// run of several workers far from any machine's memory.
inline constexpr size_t AlignMemoryBudget = size_t{64} << 20;

/// The environment variable that sets the aligner's budget per worker, in whole MiB.
inline constexpr const char* AlignMemoryVariable = "TORVE_ALIGN_MEMORY_MB";

/// Sets `bytes` from TORVE_ALIGN_MEMORY_MB in `env` when it is set; returns a message
/// for a value that is not a whole number of MiB in range (and leaves `bytes`
/// as it was), or "" when all is well.
std::string align_memory_from_environment(size_t& bytes, const Env& env);

/// Kernels this build and this CPU can run, Scalar first, the widest last.
std::vector<AlignKernel> supported_align_kernels();
/// The kernel Auto stands for here (the widest supported).
AlignKernel best_align_kernel();
const char* align_kernel_name(AlignKernel kernel);

}  // namespace torve
