// SPDX-License-Identifier: MIT
// The strip kernel with AVX2 vectors of 4 doubles; built with -mavx2 and only
// called when the CPU reports AVX2.
#include <immintrin.h>

#include <cstdint>

#include "align_strip.h"

namespace torve {
namespace {

// Wraps AVX2 intrinsics as the static, stateless operations on four doubles with which the strip
// kernel template is instantiated. Masks come from the comparisons or are built from integer bits,
// and then steer blends or get packed into trace bytes. The exported function at the end only
// forwards its job to that instantiation.
struct Avx2 {
  using Vec = __m256d;
  using Mask = __m256d;  // all ones in the chosen lanes
  static constexpr int W = 4;

  static Vec set1(double x) { return _mm256_set1_pd(x); }
  static Vec loadu(const double* p) { return _mm256_loadu_pd(p); }
  static Vec load_low(const double* p) { return _mm256_broadcast_sd(p); }
  static void store_low(double* p, Vec v) { _mm_store_sd(p, _mm256_castpd256_pd128(v)); }
  static Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
  static Vec max(Vec a, Vec b) { return _mm256_max_pd(a, b); }
  static Mask gt(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static Mask ge(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  // Takes b where the mask is set and a elsewhere.
  static Vec blend(Mask m, Vec a, Vec b) { return _mm256_blendv_pd(a, b, m); }
  // {v1, v2, v3, next0}
  static Vec shift_in(Vec v, Vec next) {
    // The 128-bit halves must be joined first, because the shuffle below picks only within each
    // half.
    const Vec x = _mm256_permute2f128_pd(v, next, 0x21);  // {v2, v3, next0, next1}
    return _mm256_shuffle_pd(v, x, 0x5);
  }
  // Works in place: all four rows are read into temporaries before r[0] is overwritten.
  static void transpose(Vec* r) {
    const Vec t0 = _mm256_unpacklo_pd(r[0], r[1]);
    const Vec t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const Vec t2 = _mm256_unpacklo_pd(r[2], r[3]);
    const Vec t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
  static Mask from_bits(int bits) {
    // Negating a 0 or 1 bit gives a lane of all zeros or all ones. The intrinsic takes the highest
    // lane first, so bits = 5 sets lanes 0 and 2.
    return _mm256_castsi256_pd(
        _mm256_set_epi64x(-((bits >> 3) & 1), -((bits >> 2) & 1), -((bits >> 1) & 1), -(bits & 1)));
  }
  // Clamped before shifting: n = 3 gives bits 7, lanes 0 to 2.
  static Mask prefix_mask(int64_t n) { return from_bits(n <= 0 ? 0 : n >= 4 ? 15 : (1 << n) - 1); }
  // A row outside 0 to 3 selects no lane.
  static Mask lane_mask(int64_t r) { return from_bits(r >= 0 && r < 4 ? 1 << r : 0); }
  // Packs one bit per lane and mask into two bytes: pair and a_run fill the low and high halves of
  // p[0], e_ext and f_ext those of p[1]. Lane 2 of a_run is bit 6 of p[0].
  static void store_trace(uint8_t* p, Mask pair, Mask a_run, Mask e_ext, Mask f_ext) {
    const unsigned bits =
        static_cast<unsigned>(_mm256_movemask_pd(pair) | _mm256_movemask_pd(a_run) << 4 |
                              _mm256_movemask_pd(e_ext) << 8 | _mm256_movemask_pd(f_ext) << 12);
    p[0] = static_cast<uint8_t>(bits);
    p[1] = static_cast<uint8_t>(bits >> 8);
  }
};

#include "align_strip_kernel.h"

}  // namespace

void align_strip_avx2(const StripJob& job) { StripKernel<Avx2, Avx2Vectors>::run(job); }

}  // namespace torve
