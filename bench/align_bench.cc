// SPDX-License-Identifier: MIT
// The matrix aligner's kernels (every one this CPU runs) beside the literal
// seven-matrix aligner, on score matrices shaped like the combining phase's: a
// letter background with structural digits along a few diagonals; and long
// pairs with the traceback from checkpoint rows beside the direct one.
//
// Counters: time_per_cell is the time of one alignment divided by M x N;
// bytes_per_cell is the work memory of one alignment divided by M x N.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aligner.h"
#include "aligner_internal.h"
#include "blosum.h"
#include "literal_align.h"
#include "matrix_align.h"

namespace {

// The score matrix repeats its first RowPeriod rows (see PooledScores).
constexpr size_t RowPeriod = 64;

torve_test::FloatMatrix make_scores(size_t M, size_t N) {
  std::mt19937_64 rng(M * 7919 + N);
  const std::string letters = "ARNDCQEGHILKMFPSTWYV";
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  std::string a, b;
  for (size_t i = 0; i < M; ++i) a += letters[pick(rng)];
  for (size_t j = 0; j < N; ++j) b += letters[pick(rng)];
  torve_test::FloatMatrix m = torve_test::InitializeFloatMatrix(M, N);
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < N; ++j) {
      double s =
          torve::blosum62(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[j]));
      m[i][j] = s > 0 ? s / torve::BLOSUM62Max * 9.999 * 0.75 : 0.0;
    }
  }
  // Structural digits on two diagonal stretches.
  const size_t shift = N > M ? (N - M) / 2 : 0;
  for (size_t i = 0; i < M; ++i) {
    const size_t j = i + shift;
    if (j < N && (i / 40) % 3 != 2) m[i][j] = static_cast<double>(5 + (i % 5));
  }
  for (size_t i = RowPeriod; i < M; ++i) m[i] = m[i % RowPeriod];
  return m;
}

// Rows handed over from a small pool that stays in cache, so that the figure is
// the kernel's and not the cost of streaming a stored matrix from memory (the
// combining phase computes its rows, it does not read them from a matrix).
// The matrix of the literal kernel repeats the same rows, so both align the
// same numbers.
// With `lend`, rows are lent in place (row_data) as the combining phase lends
// its background rows; otherwise they are copied.
struct PooledScores {
  std::vector<double> cells;  // padding, RowPeriod rows of N, padding
  size_t N;
  bool lend;
  const double* row(size_t i) const {
    return cells.data() + torve::AlignRowPadding + (i % RowPeriod) * N;
  }
  const double* row_data(size_t i) const { return lend ? row(i) : nullptr; }
  void fill_row(size_t i, double* out) const { std::copy_n(row(i), N, out); }
  double cell(size_t i, size_t j) const { return row(i)[j]; }
};

// The same rows lent with structural digits as patches, as the combining
// phase lends the pairs of a family whose templates have two domains each:
// background rows, and in most rows two digits, one on each of two diagonal
// stretches half the row apart.
struct PatchedScores {
  PooledScores pool;
  std::vector<torve::RowPatch> patches;  // three entries per row, ended by RowPatchEnd
  const double* row_data(size_t i) const { return pool.row(i); }
  const torve::RowPatch* row_patches(size_t i) const { return patches.data() + 3 * i; }
  void fill_row(size_t i, double* out) const { pool.fill_row(i, out); }
  double cell(size_t i, size_t j) const {
    for (const torve::RowPatch* p = row_patches(i); p->column != torve::RowPatchEnd; ++p) {
      if (p->column == static_cast<int64_t>(j)) return p->value;
    }
    return pool.cell(i, j);
  }
};

void set_counters(benchmark::State& state, size_t M, size_t N, double bytes) {
  const double cells = static_cast<double>(M) * static_cast<double>(N);
  // Seconds per cell, printed with its SI prefix (2.5ns).
  state.counters["time_per_cell"] = benchmark::Counter(
      cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_cell"] = bytes / cells;
}

// The first RowPeriod rows of make_scores(M, N), with the padding the row
// lending asks for before and after them.
PooledScores pooled_scores(size_t M, size_t N) {
  const torve_test::FloatMatrix m = make_scores(M, N);
  PooledScores scores{std::vector<double>(torve::AlignRowPadding, 0.0), N, true};
  for (size_t i = 0; i < std::min(M, RowPeriod); ++i) {
    scores.cells.insert(scores.cells.end(), m[i].begin(), m[i].end());
  }
  scores.cells.insert(scores.cells.end(), torve::AlignRowPadding, 0.0);
  return scores;
}

template <class Scores>
void time_alignments(benchmark::State& state, torve::AlignKernel kernel, size_t M, size_t N,
                     Scores& scores, size_t budget = torve::AlignMemoryBudget) {
  torve::AlignWorkspace ws;
  ws.kernel = kernel;
  ws.memory_budget = budget;
  torve::AlignResult result;
  for (auto _ : state) {
    torve::align_scores(ws, M, N, scores, result);
    benchmark::DoNotOptimize(result.sim_tot);
  }
  set_counters(state, M, N, static_cast<double>(ws.bytes()));
}

void kernel_bench(benchmark::State& state, torve::AlignKernel kernel) {
  const size_t M = static_cast<size_t>(state.range(0));
  const size_t N = static_cast<size_t>(state.range(1));
  PooledScores scores = pooled_scores(M, N);
  time_alignments(state, kernel, M, N, scores);
}

void patched_kernel_bench(benchmark::State& state, torve::AlignKernel kernel) {
  const size_t M = static_cast<size_t>(state.range(0));
  const size_t N = static_cast<size_t>(state.range(1));
  PatchedScores scores{pooled_scores(M, N), {}};
  // Columns go down within a row's patches.
  const size_t shift = N > M ? (N - M) / 2 : 0;
  for (size_t i = 0; i < M; ++i) {
    const size_t near = i * N / M / 2;
    const size_t far = near + N / 2 + shift / 2;
    for (size_t j : {far, near}) {
      if (j < N && (i / 40) % 3 != 2) {
        scores.patches.push_back({static_cast<int64_t>(j), static_cast<double>(5 + (i % 5))});
      }
    }
    while (scores.patches.size() < 3 * (i + 1)) scores.patches.push_back({torve::RowPatchEnd, 0.0});
  }
  time_alignments(state, kernel, M, N, scores);
}

// A long pair on the widest kernel, with the traceback's budget given: the
// default one, which these pairs exceed (bands recomputed from checkpoint
// rows), or one that holds all their bits (the direct traceback). The rows
// repeat the first RowPeriod rows of the matrix, which is never made whole.
void long_pair_bench(benchmark::State& state, size_t budget) {
  const size_t M = static_cast<size_t>(state.range(0));
  const size_t N = static_cast<size_t>(state.range(1));
  PooledScores scores = pooled_scores(std::min(M, RowPeriod), N);
  time_alignments(state, torve::best_align_kernel(), M, N, scores, budget);
}

void literal_bench(benchmark::State& state) {
  const size_t M = static_cast<size_t>(state.range(0));
  const size_t N = static_cast<size_t>(state.range(1));
  const torve_test::FloatMatrix m = make_scores(M, N);
  for (auto _ : state) {
    torve_test::AlignMatrixResult r = torve_test::literal_align_matrix(m);
    benchmark::DoNotOptimize(r.sim_tot);
  }
  // Seven matrices of (M + 1) rows of (N + 1) 8-byte cells, each row a vector of its own.
  const double bytes = 7.0 * static_cast<double>(M + 1) *
                       (8.0 * static_cast<double>(N + 1) + sizeof(std::vector<double>));
  set_counters(state, M, N, bytes);
}

struct Size {
  int64_t M, N;
};
constexpr Size Sizes[] = {{100, 100}, {300, 300}, {1000, 1000}, {3000, 3000}, {300, 1000}};

}  // namespace

// Registered at start-up: one series per kernel this CPU runs, then the literal one.
void register_kernel_benchmarks() {
  for (torve::AlignKernel kernel : torve::supported_align_kernels()) {
    const std::string name = std::string("Kernel/") + torve::align_kernel_name(kernel);
    for (const Size& s : Sizes) {
      auto* b = benchmark::RegisterBenchmark(name.c_str(), kernel_bench, kernel);
      b->Args({s.M, s.N})->Unit(benchmark::kMillisecond);
      if (s.M * s.N >= 9000000) b->MinTime(1.0);
    }
  }
  // The same with the structural digits as patches of lent rows, on sizes of
  // the combining phase's pairs.
  for (torve::AlignKernel kernel : torve::supported_align_kernels()) {
    const std::string name = std::string("KernelPatched/") + torve::align_kernel_name(kernel);
    for (const Size& s : {Size{200, 200}, Size{300, 300}, Size{300, 1000}}) {
      auto* b = benchmark::RegisterBenchmark(name.c_str(), patched_kernel_bench, kernel);
      b->Args({s.M, s.N})->Unit(benchmark::kMillisecond);
    }
  }
  // Pairs whose bits exceed the default budget: checkpointed, then direct.
  for (const Size& s : {Size{12000, 12000}, Size{4000, 100000}, Size{100000, 4000}}) {
    for (const auto& [name, budget] : {std::pair{"LongPair/checkpointed", torve::AlignMemoryBudget},
                                       std::pair{"LongPair/direct", size_t{1} << 30}}) {
      auto* b = benchmark::RegisterBenchmark(name, long_pair_bench, budget);
      b->Args({s.M, s.N})->Unit(benchmark::kMillisecond)->Iterations(3);
    }
  }
  for (const Size& s : Sizes) {
    auto* b = benchmark::RegisterBenchmark("Kernel/literal", literal_bench);
    b->Args({s.M, s.N})->Unit(benchmark::kMillisecond);
    if (s.M * s.N >= 9000000) b->Iterations(3);
  }
}
