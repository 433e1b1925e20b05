// SPDX-License-Identifier: MIT
#include "aligner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(TORVE_NEON_KERNEL) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "align_strip.h"
#include "aligner_internal.h"
#include "report.h"
#include "text.h"

namespace torve {

// ---------------------------------------------------------------------------
// Matrix alignment.
//
// D, E and F are filled from the far corner (row M, column N) towards (0, 0),
// in strips of rows from the last strip up. Only the row below a strip is
// needed, so D and E are kept as one row each, overwritten by the strip's top
// row. Instead of the four pointer matrices each cell keeps four decision bits:
// whether the pair won the cell, whether the A run (E) beat the B run (F), and
// whether E and F extended the run of the neighbouring cell. The end of a run
// is found in the traceback by following the extension bits down the column
// (E) or along the row (F).
//
// The scalar kernel fills one row at a time (strips of one row). The vector
// kernels (align_strip_kernel.h) compute a strip of rows by anti-diagonals,
// one vector lane per row, and are built for SSE2, AVX2 and AVX-512 on x86-64
// and for NEON on arm64; the widest one the CPU runs is chosen at run time.

namespace {

// Decision bits of one cell, as the traceback reads them.
constexpr uint8_t PairTaken = 1;  // D took the pair
constexpr uint8_t ARunTaken = 2;  // the gap was the A run (E), not the B run (F)
constexpr uint8_t EExtends = 4;   // E[i][j] continues the run of E[i+1][j]
constexpr uint8_t FExtends = 8;   // F[i][j] continues the run of F[i][j+1]

// One score in a register. On x86-64 the scalar kernel works on the low lane of
// SSE registers throughout, so that MAXSD gives each choice without a branch
// and without moves between scalar and vector form; elsewhere plain doubles.
#if defined(__SSE2__)
using Lane = __m128d;
[[gnu::always_inline]] inline Lane lane(double x) { return _mm_set_sd(x); }
[[gnu::always_inline]] inline Lane load(const double* p) { return _mm_load_sd(p); }
[[gnu::always_inline]] inline void store(double* p, Lane x) { _mm_store_sd(p, x); }
[[gnu::always_inline]] inline Lane add(Lane x, Lane y) { return _mm_add_sd(x, y); }
[[gnu::always_inline]] inline Lane sub(Lane x, Lane y) { return _mm_sub_sd(x, y); }
// x > y ? x : y: MAXSD follows exactly this rule, NaN and equal operands included.
[[gnu::always_inline]] inline Lane greater_of(Lane x, Lane y) { return _mm_max_sd(x, y); }
[[gnu::always_inline]] inline bool gt(Lane x, Lane y) { return _mm_comigt_sd(x, y); }
[[gnu::always_inline]] inline bool ge(Lane x, Lane y) { return _mm_comige_sd(x, y); }
#else
using Lane = double;
inline Lane lane(double x) { return x; }
inline Lane load(const double* p) { return *p; }
inline void store(double* p, Lane x) { *p = x; }
inline Lane add(Lane x, Lane y) { return x + y; }
inline Lane sub(Lane x, Lane y) { return x - y; }
inline Lane greater_of(Lane x, Lane y) { return x > y ? x : y; }
inline bool gt(Lane x, Lane y) { return x > y; }
inline bool ge(Lane x, Lane y) { return x >= y; }
#endif

// One cell of the scalar fill. The comparisons and the order of the arithmetic
// are those of the recurrence, operand for operand, so that ties and rounding
// come out the same: strict > for extending and for E over F, >= for the pair.
// Every choice is made without a branch: scores with many ties would make
// branches mispredict at random.
[[gnu::always_inline]] inline uint8_t fill_cell(const double* score, Lane a_open, Lane a_ext,
                                                Lane b_open, Lane b_ext, double* d_slot,
                                                double* e_slot, Lane& f, Lane& d_right,
                                                Lane& d_diag) {
  const Lane d_below = load(d_slot);  // D[i+1][j]
  const Lane e_extend = sub(load(e_slot), a_ext);
  const Lane e_open = sub(d_below, a_open);
  const bool e_extends = gt(e_extend, e_open);
  const Lane e = greater_of(e_extend, e_open);
  const Lane f_extend = sub(f, b_ext);
  const Lane f_open = sub(d_right, b_open);
  const bool f_extends = gt(f_extend, f_open);
  f = greater_of(f_extend, f_open);
  const bool a_run = gt(e, f);
  const Lane gap = greater_of(e, f);
  const Lane pair = add(load(score), d_diag);
  const bool take_pair = ge(pair, gap);
  // D is take_pair ? pair : gap. It is computed as the larger of pair, E and F
  // so that the chain from one cell to the next is one subtraction and two
  // maxima. That is the same number: D, E and F are never NaN or -0.0 (the
  // boundary holds +0.0 and -2000.0, and subtracting a cost from such values or
  // adding a score to them cannot give -0.0 or NaN), so equal candidates are
  // equal bit for bit, and a NaN pair (from a NaN score) loses either way.
  const Lane d = greater_of(greater_of(pair, e), f);
  store(e_slot, e);
  store(d_slot, d);
  d_right = d;
  d_diag = d_below;
  return static_cast<uint8_t>((take_pair ? PairTaken : 0) | (a_run ? ARunTaken : 0) |
                              (e_extends ? EExtends : 0) | (f_extends ? FExtends : 0));
}

// Fills columns first..N-1 of row i; its scores are in `scores`, the row below
// in d and e. The decision bits go to trace[0..N), one cell per byte.
void fill_row_scalar(const double* scores, double* d, double* e, uint8_t* trace, size_t N, size_t i,
                     size_t first) {
  if (N == 0) return;
  const Lane open = lane(AlignGapOpen);
  const Lane extend = lane(AlignGapExtend);
  const Lane free_run = lane(0.0);
  // B runs in row 0 come before A's first residue and cost nothing.
  const Lane b_open = i == 0 ? free_run : open;
  const Lane b_ext = i == 0 ? free_run : extend;
  Lane f = lane(BlockingScore);  // F[i][N]
  Lane d_right = lane(0.0);      // D[i][N]
  Lane d_diag = load(d + N);     // D[i+1][N], always 0
  const size_t last = std::max<size_t>(first, 1);
  for (size_t j = N - 1; j >= last; --j) {
    trace[j] = fill_cell(scores + j, open, extend, b_open, b_ext, d + j, e + j, f, d_right, d_diag);
  }
  // A runs in column 0 come before B's first residue and cost nothing.
  if (first == 0) {
    trace[0] = fill_cell(scores, free_run, free_run, b_open, b_ext, d, e, f, d_right, d_diag);
  }
}

#if defined(TORVE_X86_KERNELS) || defined(TORVE_NEON_KERNEL)
#define TORVE_VECTOR_KERNELS 1
using StripFunction = void (*)(const StripJob&);

struct VectorKernel {
  StripFunction fill;
  size_t width;
  size_t vectors;
};

VectorKernel vector_kernel(AlignKernel kernel) {
#if defined(TORVE_X86_KERNELS)
  switch (kernel) {
    case AlignKernel::Avx512: return {align_strip_avx512, 8, Avx512Vectors};
    case AlignKernel::Avx2: return {align_strip_avx2, 4, Avx2Vectors};
    default: return {align_strip_sse2, 2, Sse2Vectors};
  }
#else
  (void)kernel;
  return {align_strip_neon, 2, NeonVectors};
#endif
}
#endif

std::vector<AlignKernel> detect_kernels() {
  std::vector<AlignKernel> kernels{AlignKernel::Scalar};
#if defined(TORVE_X86_KERNELS)
  __builtin_cpu_init();
  kernels.push_back(AlignKernel::Sse2);
  if (__builtin_cpu_supports("avx2")) kernels.push_back(AlignKernel::Avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    kernels.push_back(AlignKernel::Avx512);
  }
#elif defined(TORVE_NEON_KERNEL)
  // Advanced SIMD belongs to the arm64 base architecture; Linux still reports
  // it, and a system that says it is missing gets the scalar kernel.
#if defined(__linux__)
  const bool neon = (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
  const bool neon = true;
#endif
  if (neon) kernels.push_back(AlignKernel::Neon);
#endif
  return kernels;
}

const std::vector<AlignKernel>& kernels_here() {
  static const std::vector<AlignKernel> kernels = detect_kernels();
  return kernels;
}

}  // namespace

std::string align_memory_from_environment(size_t& bytes, const Env& env) {
  int64_t value = static_cast<int64_t>(bytes);
  std::string problem = mib_from_environment(AlignMemoryVariable, value, env);
  bytes = static_cast<size_t>(value);
  return problem;
}

std::vector<AlignKernel> supported_align_kernels() { return kernels_here(); }

AlignKernel best_align_kernel() { return kernels_here().back(); }

const char* align_kernel_name(AlignKernel kernel) {
  switch (kernel) {
    case AlignKernel::Auto: return "auto";
    case AlignKernel::Scalar: return "scalar";
    case AlignKernel::Sse2: return "sse2";
    case AlignKernel::Avx2: return "avx2";
    case AlignKernel::Avx512: return "avx512";
    case AlignKernel::Neon: return "neon";
  }
  return "?";
}

namespace {

// ---------------------------------------------------------------------------
// The checkpointed traceback.
//
// The bits of the whole matrix take about M x N / 2 bytes (M x N for the
// scalar kernel). When that exceeds the workspace's budget, the strips are
// grouped into bands of `band_strips` strips from the bottom (band 0 holds row
// M - 1, the last band row 0); only one band's bits are held at a time. The
// state below band b (D and E of row M - b * band_strips * lanes, columns 0 to
// N - 1; every other entry of d_row and e_row keeps its boundary value) is all
// the fill of bands b, b + 1, ... needs, so band b's bits can be recomputed
// from it, bit for bit as the direct fill makes them.
//
// The traceback needs the bands in the opposite order of the fill: the last
// band first. That is the reversal of a chain of fill steps with a few stored
// states, done with binomial checkpointing: with c checkpoint rows and each
// band filled without its bits at most r times, beta(c, r) = (c + r)! / (c! r!)
// bands can be reversed. To reverse n bands from the state below the first:
// fill the first m bands, keep the state above them in a checkpoint, reverse
// the other n - m bands with one checkpoint fewer, then reverse the first m
// with one fill fewer to spare, starting again from the state below them,
// where m leaves beta(c - 1, r) bands (or all but one) for the second part.
// Each band is filled once more with its bits kept, as the walk reaches it.
//
// The path never goes back left, and no cell depends on a column to its left:
// once the walk is at column d, every later fill (of a band's bits, or between
// checkpoints) starts at column d (rounded down to a whole vector). A
// checkpoint kept then is exact from d on, which is all that any fill after it
// reads. On a path near the diagonal that spares about half of those fills.

/// beta(c, r), the binomial coefficient (c + r over c), saturated far above any
/// number of bands.
size_t reversible_bands(size_t c, size_t r) {
  constexpr size_t Saturated = size_t{1} << 40;
  const size_t k = std::min(c, r);
  const size_t n = c + r;
  size_t result = 1;
  for (size_t i = 1; i <= k; ++i) {
    // result is (n - k + i - 1 over i - 1); the product is divisible by i.
    if (result > Saturated / (n - k + i)) return Saturated;
    result = result * (n - k + i) / i;
  }
  return result;
}

/// Fills of bands, with or without their bits, to reverse n bands with c
/// checkpoints and r fills to spare per band (n <= beta(c, r)).
size_t reversal_fills(size_t n, size_t c, size_t r) {
  size_t fills = 0;
  while (n > 1) {
    const size_t back = std::min(n - 1, reversible_bands(c - 1, r));
    const size_t m = n - back;
    fills += m + reversal_fills(back, c - 1, r);
    n = m;
    --r;
  }
  return fills + 1;
}

struct TracebackPlan {
  size_t band_strips = 0;  // 0: the direct traceback
  size_t slots = 0;
  size_t reps = 0;
  size_t bytes = 0;  // the budget the plan keeps to
};

// More checkpoints than this save little work (64 of them reverse 2,145 bands
// with two fills to spare, 47,905 with three) and would only deepen the
// reversal's recursion, which goes one call deeper per checkpoint.
constexpr size_t MostCheckpoints = 64;

/// The plan for `strips` strips of `stride` bytes of bits over N columns: the
/// direct traceback when its bits fit `budget`, otherwise the band size and
/// number of checkpoints (of 16 N bytes) within it that need the fewest fills,
/// the larger band at equal fills. A budget too small for one strip and eight
/// checkpoints is raised to that.
TracebackPlan plan_traceback(size_t strips, size_t stride, size_t N, size_t budget) {
  const size_t direct = strips * stride + 4;
  if (direct <= budget || N == 0) return {0, 0, 0, budget};
  const size_t checkpoint = 2 * N * sizeof(double);
  budget = std::max(budget, stride + 4 + 8 * checkpoint);
  if (direct <= budget) return {0, 0, 0, budget};
  // From here on there are at least two strips, and a band of one strip
  // leaves room for at least eight checkpoints.
  TracebackPlan best;
  size_t best_fills = 0;
  for (size_t band = (budget - 4 - checkpoint) / stride; band > 0; band = band * 3 / 4) {
    const size_t bands = (strips + band - 1) / band;
    const size_t slots =
        std::min({(budget - 4 - band * stride) / checkpoint, bands - 1, MostCheckpoints});
    if (slots == 0) continue;
    size_t reps = 1;
    while (reversible_bands(slots, reps) < bands) ++reps;
    const size_t fills = reversal_fills(bands, slots, reps) * band;
    if (best.band_strips == 0 || fills < best_fills) {
      best = {band, slots, reps, budget};
      best_fills = fills;
    }
  }
  return best;
}

}  // namespace

void align_prepare(AlignWorkspace& ws, size_t M, size_t N, BandPlan forced) {
  constexpr size_t IndexLimit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  if (M > IndexLimit || N > IndexLimit) {
    fatal("cannot align a score matrix of " + std::to_string(M) + " x " + std::to_string(N) +
          " cells: sequences are limited to " + std::to_string(IndexLimit) + " residues");
  }
  AlignKernel kernel = ws.kernel == AlignKernel::Auto ? best_align_kernel() : ws.kernel;
  const std::vector<AlignKernel>& here = kernels_here();
  if (std::find(here.begin(), here.end(), kernel) == here.end()) {
    fatal(std::string("the ") + align_kernel_name(kernel) +
          " alignment kernel cannot run on this machine");
  }
  ws.active = kernel;
  size_t front = 0;  // D and E entries before column 0
  if (kernel == AlignKernel::Scalar) {
    ws.width = 1;
    ws.lanes = 1;
    ws.steps = N;
    ws.row_stride = N;
    ws.trace_stride = N;
  } else {
#if defined(TORVE_VECTOR_KERNELS)
    const VectorKernel vk = vector_kernel(kernel);
    ws.width = vk.width;
    ws.lanes = vk.width * vk.vectors;
    // Steps u = N + lanes - 2 .. 0, rounded up to whole vectors of scores.
    ws.steps = (N + ws.width - 2) / ws.width * ws.width + ws.lanes;
    ws.row_stride = ws.steps;
    ws.trace_stride = ws.steps * ws.lanes / 2;
    front = ws.lanes;
#endif
  }
  ws.front = front;
  ws.first_column = 0;
  const size_t strips = (M + ws.lanes - 1) / ws.lanes;
  TracebackPlan plan = plan_traceback(strips, ws.trace_stride, N, ws.memory_budget);
  if (forced.band_strips > 0 && strips > 0 && N > 0) {
    const size_t bands = (strips + forced.band_strips - 1) / forced.band_strips;
    plan = {forced.band_strips, std::min(std::max<size_t>(forced.checkpoints, 1), bands - 1), 0, 0};
    while (reversible_bands(plan.slots, plan.reps) < bands) ++plan.reps;
    plan.bytes = forced.band_strips * ws.trace_stride + 4 + plan.slots * 2 * N * sizeof(double);
  }
  ws.band_strips = plan.band_strips;
  ws.checkpoint_slots = plan.slots;
  ws.checkpoint_reps = plan.reps;
  // Buffers only grow, so a workspace reused for smaller matrices never
  // allocates. The trace has 4 spare bytes for whole-word reads.
  auto grow = [](auto& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
  };
  grow(ws.lane_rows, ws.lanes);
  grow(ws.lane_patches, ws.lanes);
  grow(ws.d_row, front + std::max(ws.steps, N) + 1);
  grow(ws.e_row, front + std::max(ws.steps, N) + 1);
  // The traceback's buffers stay within the plan's bytes together. When they
  // do not fit as they are, every one not of its exact size is freed first
  // and then made at its size, so that old and new are never held at once.
  // What they hold never outlives a call.
  const size_t trace_size =
      (plan.band_strips == 0 ? strips : plan.band_strips) * ws.trace_stride + 4;
  const size_t checkpoint_size = plan.slots * 2 * N;
  if (ws.trace.capacity() < trace_size || ws.checkpoints.capacity() < checkpoint_size ||
      ws.traceback_bytes() > plan.bytes) {
    if (ws.trace.capacity() != trace_size) std::vector<uint8_t>().swap(ws.trace);
    if (ws.checkpoints.capacity() != checkpoint_size) std::vector<double>().swap(ws.checkpoints);
    ws.trace.reserve(trace_size);
    ws.checkpoints.reserve(checkpoint_size);
  }
  grow(ws.trace, trace_size);
  grow(ws.checkpoints, checkpoint_size);
  // Row M: D is the empty remainder, E blocked; column N alike.
  std::fill(ws.d_row.begin(), ws.d_row.end(), 0.0);
  std::fill(ws.e_row.begin(), ws.e_row.end(), BlockingScore);
}

void align_fill_strip(AlignWorkspace& ws, size_t N, size_t top, uint8_t* trace) {
  if (N == 0) return;
  if (ws.active == AlignKernel::Scalar) {
    fill_row_scalar(ws.lane_rows[0], ws.d_row.data(), ws.e_row.data(), trace, N, top - 1,
                    ws.first_column);
    return;
  }
#if defined(TORVE_VECTOR_KERNELS)
  const VectorKernel vk = vector_kernel(ws.active);
  // Lanes above row 0 (in the top strip) compute values that are never used;
  // they read the D row, which holds at least `steps` numbers.
  for (size_t lane = 0; lane + top < ws.lanes; ++lane) {
    ws.lane_rows[lane] = ws.d_row.data();
    ws.lane_patches[lane] = NoRowPatches;
  }
  StripJob job;
  job.rows = ws.lane_rows.data();
  job.patches = ws.lane_patches.data();
  job.d = ws.d_row.data() + ws.lanes;
  job.e = ws.e_row.data() + ws.lanes;
  job.trace = trace;
  job.columns = static_cast<int64_t>(N);
  job.steps = static_cast<int64_t>(ws.steps);
  job.row0_lane = top <= ws.lanes ? static_cast<int64_t>(ws.lanes - top) : -1;
  job.first_step = static_cast<int64_t>(ws.first_column / ws.width * ws.width);
  vk.fill(job);
#endif
}

namespace {

// The decision bits of cell (i, j) in the layout of the kernel that filled
// them, from bits that begin with strip `first_strip` (strips count from the
// bottom).
struct TraceReader {
  const uint8_t* trace;
  size_t M, N;
  bool scalar;
  size_t lanes, width, vectors, stride;
  size_t first_strip;

  TraceReader(const AlignWorkspace& ws, size_t M_, size_t N_, size_t first)
      : trace(ws.trace.data()),
        M(M_),
        N(N_),
        scalar(ws.active == AlignKernel::Scalar),
        lanes(ws.lanes),
        width(ws.width),
        vectors(ws.lanes / ws.width),
        stride(ws.trace_stride),
        first_strip(first) {}

  uint8_t operator()(size_t i, size_t j) const {
    if (scalar) return trace[(M - 1 - i - first_strip) * stride + j];
    const size_t strip = (M - 1 - i) / lanes;
    const size_t top = M - strip * lanes;
    const size_t lane = i + lanes - top;
    const size_t u = j + lane;
    const size_t unit = u * vectors + lane / width;
    const uint8_t* p = trace + (strip - first_strip) * stride + unit * (width / 2);
    uint32_t bits = 0;
    static_assert(std::endian::native == std::endian::little, "trace bytes are read as one word");
    std::memcpy(&bits, p, 4);  // little-endian; the planes use width / 2 bytes of it
    const uint32_t r = static_cast<uint32_t>(lane % width);
    const uint32_t w = static_cast<uint32_t>(width);
    return static_cast<uint8_t>(
        ((bits >> r) & 1) * PairTaken | ((bits >> (w + r)) & 1) * ARunTaken |
        ((bits >> (2 * w + r)) & 1) * EExtends | ((bits >> (3 * w + r)) & 1) * FExtends);
  }
};

// Where the walk along the best path is: the next column starts at A residue
// c and B residue d; `a_run` says that it is inside a run of A residues
// against gaps, which row c continues.
struct PathWalk {
  size_t c = 0;
  size_t d = 0;
  bool a_run = false;
  bool done(size_t M, size_t N) const { return c >= M || d >= N; }
};

// Walks the path through the rows before `row_end`, whose bits `code` reads,
// appending its columns (scores are filled in later). Stops at row_end, or
// where one sequence is used up.
void walk_path(PathWalk& walk, const TraceReader& code, size_t M, size_t N, size_t row_end,
               std::vector<AlignedColumn>& columns) {
  size_t c = walk.c;
  size_t d = walk.d;
  bool a_run = walk.a_run;
  while (c < row_end && d < N) {
    const uint8_t bits = code(c, d);
    if (!a_run && (bits & PairTaken)) {
      columns.push_back({static_cast<int32_t>(c), static_cast<int32_t>(d), 0.0});
      ++c;
      ++d;
    } else if (a_run || (bits & ARunTaken)) {
      // The run of A residues goes on below while E extended downwards. Row
      // M - 1 never extends (below it E is blocked), so the walk stays inside.
      columns.push_back({static_cast<int32_t>(c), -1, -1.0});
      a_run = c + 1 < M && (bits & EExtends);
      ++c;
    } else {
      // A run of B residues, along this row as long as F extended rightwards.
      size_t last = d;
      while (last + 1 < N && (code(c, last) & FExtends)) ++last;
      for (; d <= last; ++d) columns.push_back({-1, static_cast<int32_t>(d), -1.0});
    }
  }
  walk = {c, d, a_run};
}

// Whatever is left of one sequence once the other is used up.
void finish_path(const PathWalk& walk, size_t M, size_t N, std::vector<AlignedColumn>& columns) {
  for (size_t d = walk.d; d < N; ++d) columns.push_back({-1, static_cast<int32_t>(d), -1.0});
  for (size_t c = walk.c; c < M; ++c) columns.push_back({static_cast<int32_t>(c), -1, -1.0});
}

// The reversal of the bands (see the comment on the checkpointed traceback).
struct BandReversal {
  AlignWorkspace& ws;
  size_t M, N;
  StripFiller filler;
  std::vector<AlignedColumn>& columns;
  size_t strips;
  PathWalk walk;
  size_t state = 0;  // the band below which d_row and e_row hold the state, or None
  static constexpr size_t None = ~size_t{0};

  size_t first_strip(size_t band) const { return band * ws.band_strips; }
  size_t end_strip(size_t band) const { return std::min(strips, (band + 1) * ws.band_strips); }
  double* d_state() { return ws.d_row.data() + ws.front; }
  double* e_state() { return ws.e_row.data() + ws.front; }
  double* slot(size_t k) { return ws.checkpoints.data() + k * 2 * N; }

  // Puts the state below `band` in place: band 0 has the boundary row M
  // below it, any other band the checkpoint `k`.
  void restore(size_t band, size_t k) {
    if (state == band) return;
    if (band == 0) {
      std::fill_n(d_state(), N, 0.0);
      std::fill_n(e_state(), N, BlockingScore);
    } else {
      std::copy_n(slot(k), N, d_state());
      std::copy_n(slot(k) + N, N, e_state());
    }
    state = band;
  }
  void save(size_t k) {
    std::copy_n(d_state(), N, slot(k));
    std::copy_n(e_state(), N, slot(k) + N);
  }
  // Fills bands [from, to) on from the state below `from`; the bits of every
  // strip go to the same place and are not kept.
  void advance(size_t from, size_t to) {
    ws.first_column = walk.d;
    for (size_t s = first_strip(from); s < end_strip(to - 1); ++s) {
      filler.fill(filler.context, M - s * ws.lanes, ws.trace.data());
    }
    state = to;
  }
  // Fills `band` with its bits kept and walks the path through its rows.
  void walk_band(size_t band, size_t k) {
    restore(band, k);
    ws.first_column = walk.d;
    const size_t first = first_strip(band);
    for (size_t s = first; s < end_strip(band); ++s) {
      filler.fill(filler.context, M - s * ws.lanes,
                  ws.trace.data() + (s - first) * ws.trace_stride);
    }
    state = None;
    walk_path(walk, TraceReader(ws, M, N, first), M, N, M - first * ws.lanes, columns);
  }
  // Walks the path through bands lo + n - 1 down to lo, the state below lo
  // being in checkpoint `k` (unless lo is 0), with `free` checkpoints from
  // k + 1 on and `reps` fills to spare per band; n <= beta(free, reps). Once
  // the path has used up a sequence nothing more is filled.
  void reverse(size_t lo, size_t n, size_t k, size_t free, size_t reps) {
    while (!walk.done(M, N)) {
      if (n == 1) {
        walk_band(lo, k);
        return;
      }
      const size_t back = std::min(n - 1, reversible_bands(free - 1, reps));
      const size_t m = n - back;
      restore(lo, k);
      advance(lo, lo + m);
      save(k + 1);
      reverse(lo + m, back, k + 1, free - 1, reps);
      n = m;
      --reps;
    }
  }
};

}  // namespace

void align_traceback(const AlignWorkspace& ws, size_t M, size_t N, AlignResult& result) {
  std::vector<AlignedColumn>& columns = result.columns;
  columns.clear();
  columns.reserve(M + N);
  PathWalk walk;
  walk_path(walk, TraceReader(ws, M, N, 0), M, N, M, columns);
  finish_path(walk, M, N, columns);
}

void align_checkpointed(AlignWorkspace& ws, size_t M, size_t N, StripFiller filler,
                        AlignResult& result) {
  std::vector<AlignedColumn>& columns = result.columns;
  columns.clear();
  columns.reserve(M + N);
  const size_t strips = (M + ws.lanes - 1) / ws.lanes;
  BandReversal reversal{ws, M, N, filler, columns, strips, PathWalk{}, 0};
  const size_t bands = (strips + ws.band_strips - 1) / ws.band_strips;
  // Checkpoint slot k + 1 is the first one a reversal from slot k fills; the
  // state below band 0 needs none, so the reversal starts "from" slot -1.
  reversal.reverse(0, bands, ~size_t{0}, ws.checkpoint_slots, ws.checkpoint_reps);
  ws.first_column = 0;
  finish_path(reversal.walk, M, N, columns);
}

}  // namespace torve
