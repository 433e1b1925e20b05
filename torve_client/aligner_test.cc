// SPDX-License-Identifier: MIT
// The matrix aligner checked against fixed cases and, on random matrices,
// against the literal aligner; its kernels; and the rounding of the
// arithmetic it scores with.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "aligner.h"
#include "aligner_internal.h"
#include "blosum.h"
#include "literal_align.h"
#include "matrix_align.h"
#include "unit_support.h"

using torve::AlignedColumn;
using torve::AlignResult;
using torve::AlignWorkspace;
using torve_test::AlignMatrixResult;
using torve_test::FloatMatrix;

using torve_test::fatal_message;

// ---------------------------------------------------------------------------
// Matrix alignment: fixed cases.

namespace {

struct Col {
  int a, b;
  double score;
};

FloatMatrix matrix(size_t rows, size_t columns,
                   std::vector<std::tuple<size_t, size_t, double>> cells) {
  FloatMatrix m = torve_test::InitializeFloatMatrix(rows, columns);
  for (auto [i, j, v] : cells) m[i][j] = v;
  return m;
}

FloatMatrix expected_rows(const std::vector<Col>& cols) {
  FloatMatrix rows;
  for (const Col& c : cols) {
    rows.push_back({double(c.a), double(c.b), c.a >= 0 && c.b >= 0 ? c.score : -1.0});
  }
  return rows;
}

bool same_bits(double x, double y) {
  return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
}

// Exact comparison, bit for bit (so -0.0 and NaN scores count too).
::testing::AssertionResult same_result(const AlignMatrixResult& got,
                                       const AlignMatrixResult& want) {
  if (got.nalign != want.nalign) {
    return ::testing::AssertionFailure() << "nalign " << got.nalign << " vs " << want.nalign;
  }
  if (!same_bits(got.sim_tot, want.sim_tot)) {
    return ::testing::AssertionFailure() << "sim_tot " << got.sim_tot << " vs " << want.sim_tot;
  }
  if (got.aligned.size() != want.aligned.size()) {
    return ::testing::AssertionFailure()
           << "length " << got.aligned.size() << " vs " << want.aligned.size();
  }
  for (size_t r = 0; r < got.aligned.size(); ++r) {
    const auto& g = got.aligned[r];
    const auto& w = want.aligned[r];
    if (g.size() != 3 || !same_bits(g[0], w[0]) || !same_bits(g[1], w[1]) ||
        !same_bits(g[2], w[2])) {
      return ::testing::AssertionFailure()
             << "row " << r << ": (" << g[0] << "," << g[1] << "," << g[2] << ") vs (" << w[0]
             << "," << w[1] << "," << w[2] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

AlignMatrixResult as_matrix_result(const AlignResult& r) {
  AlignMatrixResult m;
  for (const AlignedColumn& c : r.columns) m.aligned.push_back({double(c.a), double(c.b), c.score});
  m.nalign = r.nalign;
  m.sim_tot = r.sim_tot;
  return m;
}

}  // namespace

TEST(AlignMatrix, FixedCases) {
  struct Case {
    const char* name;
    FloatMatrix input;
    std::vector<Col> columns;
    int64_t nalign;
    double sim_tot;
  };
  const double n = -1;  // gap score placeholder, not compared
  const std::vector<Case> cases = {
      {"3x5 zeros",
       matrix(3, 5, {}),
       {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {-1, 3, n}, {-1, 4, n}},
       0,
       0},
      {"5x3 zeros",
       matrix(5, 3, {}),
       {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, -1, n}, {4, -1, n}},
       0,
       0},
      {"leading B residues free",
       matrix(3, 6, {{0, 2, 9}, {1, 3, 9}, {2, 4, 9}}),
       {{-1, 0, n}, {-1, 1, n}, {0, 2, 9}, {1, 3, 9}, {2, 4, 9}, {-1, 5, n}},
       3,
       27},
      {"leading A residues free",
       matrix(6, 3, {{3, 0, 9}, {4, 1, 9}, {5, 2, 9}}),
       {{0, -1, n}, {1, -1, n}, {2, -1, n}, {3, 0, 9}, {4, 1, 9}, {5, 2, 9}},
       3,
       27},
      {"inner run pays",
       matrix(6, 4, {{0, 0, 9}, {1, 1, 9}, {4, 2, 9}, {5, 3, 9}}),
       {{0, 0, 9}, {1, 1, 9}, {2, -1, n}, {3, -1, n}, {4, 2, 9}, {5, 3, 9}},
       4,
       36},
      {"inner run does not pay",
       matrix(6, 4, {{0, 0, 2}, {1, 1, 2}, {4, 2, 2}, {5, 3, 2}}),
       {{0, 0, 2}, {1, 1, 2}, {2, 2, 0}, {3, 3, 0}, {4, -1, n}, {5, -1, n}},
       2,
       4},
      {"1x1", matrix(1, 1, {{0, 0, 5}}), {{0, 0, 5}}, 1, 5},
      {"1x3 zeros", matrix(1, 3, {}), {{0, 0, 0}, {-1, 1, n}, {-1, 2, n}}, 0, 0},
      {"3x1", matrix(3, 1, {{2, 0, 3}}), {{0, -1, n}, {1, -1, n}, {2, 0, 3}}, 1, 3},
      {"pair beats gap", matrix(2, 1, {}), {{0, 0, 0}, {1, -1, n}}, 0, 0},
      {"opening beats extending",
       FloatMatrix{{0, 9, 9, 9}, {9, 5, 2, 2}},
       {{-1, 0, n}, {0, 1, 9}, {1, 2, 2}, {-1, 3, n}},
       2,
       11},
      {"B run beats A run",
       FloatMatrix{{1, 0, 5, 9}, {5, 0, 0, 0}, {9, 0, 1, 0}},
       {{-1, 0, n}, {-1, 1, n}, {-1, 2, n}, {0, 3, 9}, {1, -1, n}, {2, -1, n}},
       1,
       9},
      {"negative pair kept, not counted",
       matrix(3, 3, {{0, 0, 9}, {1, 1, -1}, {2, 2, 9}}),
       {{0, 0, 9}, {1, 1, -1}, {2, 2, 9}},
       2,
       18},
  };
  for (const Case& c : cases) {
    AlignMatrixResult want{expected_rows(c.columns), c.nalign, c.sim_tot};
    EXPECT_TRUE(same_result(torve_test::AlignMatrix(c.input), want)) << c.name << " (fast)";
    EXPECT_TRUE(same_result(torve_test::literal_align_matrix(c.input), want))
        << c.name << " (literal)";
  }
}

TEST(AlignMatrix, EmptySides) {
  AlignWorkspace ws;
  AlignResult result;
  struct NoScores {
    void fill_row(size_t, double*) {}
    double cell(size_t, size_t) { return 0; }
  } none;
  torve::align_scores(ws, 0, 3, none, result);
  EXPECT_EQ(result.columns, (std::vector<AlignedColumn>{{-1, 0, -1}, {-1, 1, -1}, {-1, 2, -1}}));
  torve::align_scores(ws, 2, 0, none, result);
  EXPECT_EQ(result.columns, (std::vector<AlignedColumn>{{0, -1, -1}, {1, -1, -1}}));
  torve::align_scores(ws, 0, 0, none, result);
  EXPECT_TRUE(result.columns.empty());
  EXPECT_EQ(result.nalign, 0);

  EXPECT_TRUE(torve_test::AlignMatrix({}).aligned.empty());
  EXPECT_EQ(torve_test::AlignMatrix(FloatMatrix{{}, {}}).aligned,
            (FloatMatrix{{0, -1, -1}, {1, -1, -1}}));
}

TEST(AlignMatrix, MoreThan30000Columns) {
  // Three rows against 31000 columns: the list is longer than 30000 columns.
  FloatMatrix m = torve_test::InitializeFloatMatrix(3, 31000);
  m[0][100] = 9;
  m[1][15000] = 9;
  m[2][30990] = 3;
  AlignMatrixResult fast = torve_test::AlignMatrix(m);
  EXPECT_EQ(fast.aligned.size(), 31000u);
  EXPECT_TRUE(same_result(fast, torve_test::literal_align_matrix(m)));
}

// ---------------------------------------------------------------------------
// Matrix alignment: random matrices against the literal aligner.

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Scores of one random case, computed cell by cell when asked for, the way the
// combining phase computes them: nothing M x N is stored.
struct RandomScores {
  int kind;
  uint64_t seed;
  size_t M, N;
  std::string a, b;                // residue letters (kind 4)
  double alpha;                    // background weight (kind 4)
  std::vector<int64_t> diagonals;  // structural diagonals j - i (kind 4)
  std::vector<double> digits;      // digit per diagonal
  std::vector<size_t> rows_asked;

  double value(size_t i, size_t j) const {
    const uint64_t h = mix(seed ^ mix(i * 1000003u + j));
    const unsigned r = static_cast<unsigned>(h >> 40);
    switch (kind) {
      case 0:  // small integers, half of them zero
        return (r & 1) ? 0.0 : static_cast<double>(static_cast<int>((r >> 1) % 12) - 2);
      case 1: {  // a small palette
        static const double palette[] = {0, 0, 1, 2, 5, 9, 0.5};
        return palette[(r >> 1) % 7];
      }
      case 2: {  // one value everywhere
        static const double constants[] = {0, 1, 5, -1, 2.5, 9};
        return constants[seed % 6];
      }
      case 3: {  // mostly negative
        return static_cast<double>(static_cast<int>(r % 11) - 9);
      }
      case 4: {  // letter background with structural digits on a few diagonals
        for (size_t k = 0; k < diagonals.size(); ++k) {
          if (static_cast<int64_t>(j) - static_cast<int64_t>(i) == diagonals[k] && (r & 3) != 0) {
            return digits[k];
          }
        }
        const double s =
            torve::blosum62(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[j]));
        return s > 0 ? s / torve::BLOSUM62Max * 9.999 * alpha : 0.0;
      }
      default: {  // awkward values: signed zeros, huge, infinite, not a number
        static const double odd[] = {0.0,
                                     -0.0,
                                     1e300,
                                     -1e300,
                                     0.1,
                                     0.2,
                                     0.3,
                                     4.9e-324,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     5.0,
                                     -5.0,
                                     1.0};
        return odd[r % 14];
      }
    }
  }
  void fill_row(size_t i, double* out) {
    rows_asked.push_back(i);
    for (size_t j = 0; j < N; ++j) out[j] = value(i, j);
  }
  double cell(size_t i, size_t j) { return value(i, j); }
  FloatMatrix materialise() const {
    FloatMatrix m = torve_test::InitializeFloatMatrix(M, N);
    for (size_t i = 0; i < M; ++i)
      for (size_t j = 0; j < N; ++j) m[i][j] = value(i, j);
    return m;
  }
};

// The same scores lent in place: every row is kept with padding on both sides;
// rows whose index is a multiple of 3 are still copied through fill_row.
struct LentScores {
  RandomScores& source;
  std::vector<double> cells;  // padding, then the rows at a stride of N + padding
  size_t stride;
  explicit LentScores(RandomScores& s)
      : source(s),
        cells(torve::AlignRowPadding + s.M * (s.N + torve::AlignRowPadding), 7.0),
        stride(s.N + torve::AlignRowPadding) {
    for (size_t i = 0; i < s.M; ++i)
      for (size_t j = 0; j < s.N; ++j)
        cells[torve::AlignRowPadding + i * stride + j] = s.value(i, j);
  }
  const double* row_data(size_t i) {
    return i % 3 == 0 ? nullptr : cells.data() + torve::AlignRowPadding + i * stride;
  }
  void fill_row(size_t i, double* out) { source.fill_row(i, out); }
  double cell(size_t i, size_t j) { return source.cell(i, j); }
};

// The same scores lent as rows that are wrong in some cells (-123), with the
// right values of those cells as patches: no cell, every cell, or about one in
// four, depending on the row.
struct PatchedScores {
  RandomScores& source;
  std::vector<double> cells;  // padding, then the rows at a stride of N + padding
  size_t stride;
  std::vector<torve::RowPatch> patches;
  std::vector<size_t> row_begin;
  explicit PatchedScores(RandomScores& s)
      : source(s),
        cells(torve::AlignRowPadding + s.M * (s.N + torve::AlignRowPadding), 7.0),
        stride(s.N + torve::AlignRowPadding) {
    for (size_t i = 0; i < s.M; ++i) {
      row_begin.push_back(patches.size());
      const uint64_t mode = mix(s.seed ^ (i + 17)) % 4;
      for (size_t j = s.N; j-- > 0;) {
        const bool patched = mode == 1 || (mode >= 2 && mix(s.seed ^ (i * 7919 + j)) % 4 == 0);
        cells[torve::AlignRowPadding + i * stride + j] = patched ? -123.0 : s.value(i, j);
        if (patched) patches.push_back({static_cast<int64_t>(j), s.value(i, j)});
      }
      patches.push_back({torve::RowPatchEnd, 0.0});
    }
  }
  const double* row_data(size_t i) { return cells.data() + torve::AlignRowPadding + i * stride; }
  const torve::RowPatch* row_patches(size_t i) { return patches.data() + row_begin[i]; }
  void fill_row(size_t i, double* out) { source.fill_row(i, out); }
  double cell(size_t i, size_t j) { return source.cell(i, j); }
};

// A random case of the given kind: residue letters, a background weight and
// up to three structural diagonals for kind 4.
RandomScores random_scores(std::mt19937_64& rng, int kind, size_t M, size_t N) {
  auto uniform = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  const std::string letters = "ARNDCQEGHILKMFPSTWYVBZX-";
  RandomScores s;
  s.kind = kind;
  s.seed = rng();
  s.M = M;
  s.N = N;
  for (size_t i = 0; i < s.M; ++i) s.a += letters[uniform(0, letters.size() - 1)];
  for (size_t j = 0; j < s.N; ++j) s.b += letters[uniform(0, letters.size() - 1)];
  s.alpha = uniform(0, 1) ? 0.75 : 0.0;
  for (size_t k = uniform(0, 3); k > 0; --k) {
    s.diagonals.push_back(static_cast<int64_t>(uniform(0, s.N + s.M)) - static_cast<int64_t>(s.M));
    s.digits.push_back(static_cast<double>(uniform(0, 3) ? 9 : uniform(0, 9)));
  }
  return s;
}

}  // namespace

TEST(AlignMatrix, RandomMatricesMatchLiteral) {
  std::mt19937_64 rng(20240611);
  auto uniform = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  auto dimension = [&] {
    const size_t band = uniform(0, 9);
    if (band < 6) return uniform(1, 12);
    if (band < 9) return uniform(1, 60);
    return uniform(1, 300);
  };
  // Every kernel this machine runs, each with a workspace shared by every case:
  // matrices shrink and grow between them.
  std::vector<AlignWorkspace> workspaces;
  for (torve::AlignKernel kernel : torve::supported_align_kernels()) {
    workspaces.emplace_back();
    workspaces.back().kernel = kernel;
  }
  ASSERT_GE(workspaces.size(), 1u);
  AlignResult streamed;
  const int cases = 20000;
  for (int n = 0; n < cases; ++n) {
    const int kind = static_cast<int>(uniform(0, 5));
    const size_t M = dimension();
    RandomScores s = random_scores(rng, kind, M, dimension());
    SCOPED_TRACE("case " + std::to_string(n) + ": kind " + std::to_string(s.kind) + ", " +
                 std::to_string(s.M) + " x " + std::to_string(s.N));

    const FloatMatrix m = s.materialise();
    const AlignMatrixResult want = torve_test::literal_align_matrix(m);
    ASSERT_TRUE(same_result(torve_test::AlignMatrix(m), want));

    for (AlignWorkspace& ws : workspaces) {
      const char* kernel = torve::align_kernel_name(ws.kernel);
      s.rows_asked.clear();
      torve::align_scores(ws, s.M, s.N, s, streamed);
      ASSERT_TRUE(same_result(as_matrix_result(streamed), want)) << "(kernel " << kernel << ")";
      ASSERT_EQ(s.rows_asked.size(), s.M) << kernel;
      for (size_t k = 0; k < s.M; ++k) ASSERT_EQ(s.rows_asked[k], s.M - 1 - k) << kernel;
      LentScores lent(s);
      torve::align_scores(ws, s.M, s.N, lent, streamed);
      ASSERT_TRUE(same_result(as_matrix_result(streamed), want)) << "(lent rows, " << kernel << ")";
      PatchedScores patched(s);
      torve::align_scores(ws, s.M, s.N, patched, streamed);
      ASSERT_TRUE(same_result(as_matrix_result(streamed), want))
          << "(lent rows with patches, " << kernel << ")";
    }
  }
}

// A matrix whose bits exceed the workspace's budget is aligned from
// checkpoint rows, band by band; its columns are exactly those of the direct
// traceback, for every kernel, with rows copied, lent and patched. Small
// budgets let the plan choose; forced plans give bands of one strip to a few
// with one checkpoint to several, so that the reversal runs from one level to
// many; the shapes put the band boundaries everywhere: one row or column,
// thin, square, every number of rows from 1 to 70, and matrices full of ties.
TEST(AlignMatrix, CheckpointedTracebackMatchesDirect) {
  struct Shape {
    size_t M, N;
  };
  std::vector<Shape> shapes = {{1, 1},   {1, 40},   {40, 1},    {2, 2},    {3, 400},
                               {400, 3}, {64, 64},  {150, 150}, {300, 17}, {1000, 6},
                               {97, 1},  {33, 129}, {2000, 3},  {1500, 9}};
  for (size_t M = 1; M <= 70; ++M) shapes.push_back({M, 5});
  const size_t budgets[] = {1, 3000, 20000, 100000};
  const torve::BandPlan forced_plans[] = {{1, 1}, {1, 2}, {1, 8}, {2, 1}, {2, 3}, {3, 2}, {5, 64}};
  std::mt19937_64 rng(27);
  size_t most_reps = 0;
  size_t most_slots = 0;
  for (torve::AlignKernel kernel : torve::supported_align_kernels()) {
    const char* name = torve::align_kernel_name(kernel);
    AlignWorkspace direct;
    direct.kernel = kernel;
    direct.memory_budget = size_t{1} << 30;
    // One workspace for every case and budget: its buffers shrink and grow.
    AlignWorkspace small;
    small.kernel = kernel;
    AlignResult want;
    AlignResult got;
    size_t checkpointed = 0;  // by the budget alone
    for (const Shape& shape : shapes) {
      for (int kind = 0; kind <= 5; ++kind) {
        RandomScores s = random_scores(rng, kind, shape.M, shape.N);
        SCOPED_TRACE(std::string(name) + ", kind " + std::to_string(kind) + ", " +
                     std::to_string(s.M) + " x " + std::to_string(s.N));
        torve::align_scores(direct, s.M, s.N, s, want);
        ASSERT_EQ(direct.band_strips, 0u);
        for (size_t budget : budgets) {
          small.memory_budget = budget;
          torve::align_scores(small, s.M, s.N, s, got);
          ASSERT_TRUE(same_result(as_matrix_result(got), as_matrix_result(want)))
              << "budget " << budget;
          if (small.band_strips == 0) continue;
          ++checkpointed;
          most_reps = std::max(most_reps, small.checkpoint_reps);
          most_slots = std::max(most_slots, small.checkpoint_slots);
          // Within the budget, or the smallest one: a strip of bits and eight rows.
          const size_t smallest = small.trace_stride + 4 + 8 * 2 * sizeof(double) * s.N;
          EXPECT_LE(small.traceback_bytes(), std::max(budget, smallest)) << "budget " << budget;
        }
        // (The tall shapes are there for the budgets: with one checkpoint,
        // bands of one strip take time quadratic in their number.)
        for (const torve::BandPlan& plan : forced_plans) {
          if (s.M > 1000) break;
          torve::align_scores(small, s.M, s.N, s, got, plan);
          ASSERT_TRUE(same_result(as_matrix_result(got), as_matrix_result(want)))
              << "bands of " << plan.band_strips << ", " << plan.checkpoints << " checkpoints";
          if (s.N > 0) {
            most_reps = std::max(most_reps, small.checkpoint_reps);
            most_slots = std::max(most_slots, small.checkpoint_slots);
          }
        }
        LentScores lent(s);
        torve::align_scores(small, s.M, s.N, lent, got, {1, 2});
        ASSERT_TRUE(same_result(as_matrix_result(got), as_matrix_result(want))) << "(lent rows)";
        PatchedScores patched(s);
        torve::align_scores(small, s.M, s.N, patched, got, {1, 2});
        ASSERT_TRUE(same_result(as_matrix_result(got), as_matrix_result(want)))
            << "(lent rows with patches)";
      }
    }
    // The cases reach what they are meant to: budgets that make the plan
    // checkpoint many matrices, forced plans of several checkpoints and levels.
    EXPECT_GT(checkpointed, 40u) << name;
  }
  EXPECT_GE(most_slots, 8u);
  EXPECT_GE(most_reps, 10u);
}

// The vector kernel of the processor the tests run on is there to be chosen,
// so that the differential test above covers it; kernels this build does not
// have, or this processor does not run, end the run with a message.
TEST(AlignMatrix, KernelsOfThisProcessor) {
  const std::vector<torve::AlignKernel> kernels = torve::supported_align_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), torve::AlignKernel::Scalar);
  EXPECT_EQ(torve::best_align_kernel(), kernels.back());
  auto has = [&](torve::AlignKernel k) {
    return std::find(kernels.begin(), kernels.end(), k) != kernels.end();
  };
#if defined(__x86_64__)
  EXPECT_TRUE(has(torve::AlignKernel::Sse2));
  const torve::AlignKernel foreign = torve::AlignKernel::Neon;
#elif defined(__aarch64__)
  EXPECT_EQ(kernels, (std::vector{torve::AlignKernel::Scalar, torve::AlignKernel::Neon}));
  const torve::AlignKernel foreign = torve::AlignKernel::Sse2;
#else
  const torve::AlignKernel foreign = torve::AlignKernel::Neon;
#endif
  ASSERT_FALSE(has(foreign));
  struct Zeros {
    void fill_row(size_t, double* out) { out[0] = out[1] = 0.0; }
    double cell(size_t, size_t) { return 0.0; }
  } zeros;
  AlignWorkspace ws;
  ws.kernel = foreign;
  AlignResult result;
  const std::string message = fatal_message([&] { torve::align_scores(ws, 2, 2, zeros, result); });
  EXPECT_EQ(message, std::string("the ") + torve::align_kernel_name(foreign) +
                         " alignment kernel cannot run on this machine");
}

// Scores are sums and products of doubles, and the build forbids fusing a
// multiply and an add into one instruction with a single rounding (GCC fuses
// by default wherever the processor can, as every arm64 processor can): here
// the product rounds to 1, so a * b + c is 0, where the fused form keeps the
// product's lost -2^-60. The inputs come through volatile variables so that
// nothing is worked out while compiling.
TEST(Arithmetic, MultiplyAndAddRoundTwice) {
  volatile double va = 1.0 + 0x1p-30;
  volatile double vb = 1.0 - 0x1p-30;
  volatile double vc = -1.0;
  const double a = va, b = vb, c = vc;
  ASSERT_EQ(std::fma(a, b, c), -0x1p-60);  // the case tells the two apart
  EXPECT_EQ(a * b + c, 0.0);
  EXPECT_EQ(c + a * b, 0.0);
  EXPECT_EQ(a * b - 1.0, 0.0);
}
