// SPDX-License-Identifier: MIT
// The strip kernel with AVX-512 vectors of 8 doubles; built with -mavx512f
// -mavx512bw -mavx512dq -mavx512vl and only called when the CPU reports them.
#include <immintrin.h>

// GCC 12 reports the deliberately undefined pass-through operand inside its own
// AVX-512 intrinsics (_mm512_undefined_pd) as maybe uninitialized, or as
// uninitialized where a helper such as transpose is not inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cstdint>

#include "align_strip.h"

namespace torve {
namespace {

struct Avx512 {
  using Vec = __m512d;
  using Mask = __mmask8;
  static constexpr int W = 8;

  static Vec set1(double x) { return _mm512_set1_pd(x); }
  static Vec loadu(const double* p) { return _mm512_loadu_pd(p); }
  static Vec load_low(const double* p) { return _mm512_set1_pd(*p); }
  static void store_low(double* p, Vec v) { _mm_store_sd(p, _mm512_castpd512_pd128(v)); }
  static Vec add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm512_sub_pd(a, b); }
  static Vec max(Vec a, Vec b) { return _mm512_max_pd(a, b); }
  static Mask gt(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static Mask ge(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
  static Vec blend(Mask m, Vec a, Vec b) { return _mm512_mask_blend_pd(m, a, b); }
  // {v1, ..., v7, next0}
  static Vec shift_in(Vec v, Vec next) {
    return _mm512_castsi512_pd(
        _mm512_alignr_epi64(_mm512_castpd_si512(next), _mm512_castpd_si512(v), 1));
  }
  static void transpose(Vec* r) {
    Vec s[8];
    for (int k = 0; k < 8; k += 2) {
      s[k] = _mm512_unpacklo_pd(r[k], r[k + 1]);      // columns 0, 2, 4, 6 of rows k, k+1
      s[k + 1] = _mm512_unpackhi_pd(r[k], r[k + 1]);  // columns 1, 3, 5, 7
    }
    Vec t[8];
    for (int h = 0; h < 8; h += 4) {
      t[h + 0] = _mm512_shuffle_f64x2(s[h + 0], s[h + 2], 0x88);  // columns 0, 4
      t[h + 1] = _mm512_shuffle_f64x2(s[h + 0], s[h + 2], 0xDD);  // columns 2, 6
      t[h + 2] = _mm512_shuffle_f64x2(s[h + 1], s[h + 3], 0x88);  // columns 1, 5
      t[h + 3] = _mm512_shuffle_f64x2(s[h + 1], s[h + 3], 0xDD);  // columns 3, 7
    }
    r[0] = _mm512_shuffle_f64x2(t[0], t[4], 0x88);
    r[4] = _mm512_shuffle_f64x2(t[0], t[4], 0xDD);
    r[2] = _mm512_shuffle_f64x2(t[1], t[5], 0x88);
    r[6] = _mm512_shuffle_f64x2(t[1], t[5], 0xDD);
    r[1] = _mm512_shuffle_f64x2(t[2], t[6], 0x88);
    r[5] = _mm512_shuffle_f64x2(t[2], t[6], 0xDD);
    r[3] = _mm512_shuffle_f64x2(t[3], t[7], 0x88);
    r[7] = _mm512_shuffle_f64x2(t[3], t[7], 0xDD);
  }
  static Mask prefix_mask(int64_t n) {
    return static_cast<Mask>(n <= 0 ? 0 : n >= 8 ? 0xFF : (1u << n) - 1);
  }
  static Mask lane_mask(int64_t r) { return static_cast<Mask>(r >= 0 && r < 8 ? 1u << r : 0); }
  static void store_trace(uint8_t* p, Mask pair, Mask a_run, Mask e_ext, Mask f_ext) {
    const __mmask32 bits =
        _mm512_kunpackw(_mm512_kunpackb(f_ext, e_ext), _mm512_kunpackb(a_run, pair));
    _store_mask32(reinterpret_cast<__mmask32*>(p), bits);
  }
};

#include "align_strip_kernel.h"

}  // namespace

void align_strip_avx512(const StripJob& job) { StripKernel<Avx512, Avx512Vectors>::run(job); }

}  // namespace torve
