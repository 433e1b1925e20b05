// SPDX-License-Identifier: MIT
// The strip kernel with SSE2 vectors of 2 doubles; every x86-64 CPU runs it.
#include <emmintrin.h>

#include <cstdint>

#include "align_strip.h"

namespace torve {
namespace {

struct Sse2 {
  using Vec = __m128d;
  using Mask = __m128d;  // all ones in the chosen lanes
  static constexpr int W = 2;

  static Vec set1(double x) { return _mm_set1_pd(x); }
  static Vec loadu(const double* p) { return _mm_loadu_pd(p); }
  // The zeroed upper lane does no harm, since shift_in takes only lane 0 of this vector.
  static Vec load_low(const double* p) { return _mm_load_sd(p); }
  static void store_low(double* p, Vec v) { _mm_store_sd(p, v); }
  static Vec add(Vec a, Vec b) { return _mm_add_pd(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm_sub_pd(a, b); }
  // Operand order matters: MAXPD returns b on ties and when either operand is NaN, so a NaN pair
  // loses to the gap.
  static Vec max(Vec a, Vec b) { return _mm_max_pd(a, b); }
  static Mask gt(Vec a, Vec b) { return _mm_cmpgt_pd(a, b); }
  static Mask ge(Vec a, Vec b) { return _mm_cmpge_pd(a, b); }
  // ANDNOT inverts its first operand, so a survives where m is clear and b where it is set.
  static Vec blend(Mask m, Vec a, Vec b) {
    return _mm_or_pd(_mm_andnot_pd(m, a), _mm_and_pd(m, b));
  }
  // Gives {v1, next0}: each lane receives the value of the row below it.
  static Vec shift_in(Vec v, Vec next) { return _mm_shuffle_pd(v, next, 1); }
  static void transpose(Vec* r) {
    const Vec t0 = _mm_unpacklo_pd(r[0], r[1]);
    const Vec t1 = _mm_unpackhi_pd(r[0], r[1]);
    r[0] = t0;
    r[1] = t1;
  }
  static Mask from_bits(int bits) {
    const __m128i all = _mm_set1_epi32(-1);
    const __m128i lo = (bits & 1) ? all : _mm_setzero_si128();
    const __m128i hi = (bits & 2) ? all : _mm_setzero_si128();
    return _mm_castsi128_pd(_mm_unpacklo_epi64(lo, hi));
  }
  // The kernel passes n unclamped. With 10 columns, step 10 gives vector 0 n = 1: lane 0 is still
  // at column 10, outside the matrix, while lane 1 is at column 9.
  static Mask prefix_mask(int64_t n) { return from_bits(n <= 0 ? 0 : n >= 2 ? 3 : 1); }
  // Any r outside the vector, such as -1 for no row 0, selects no lane.
  static Mask lane_mask(int64_t r) { return from_bits(r == 0 ? 1 : r == 1 ? 2 : 0); }
  // Packs two bits per mask, lane 0 lowest: pair in lane 0 and f_ext in lane 1 give 1 + 128 = 129.
  static void store_trace(uint8_t* p, Mask pair, Mask a_run, Mask e_ext, Mask f_ext) {
    *p = static_cast<uint8_t>(_mm_movemask_pd(pair) | _mm_movemask_pd(a_run) << 2 |
                              _mm_movemask_pd(e_ext) << 4 | _mm_movemask_pd(f_ext) << 6);
  }
};

#include "align_strip_kernel.h"

}  // namespace

void align_strip_sse2(const StripJob& job) { StripKernel<Sse2, Sse2Vectors>::run(job); }

}  // namespace torve
