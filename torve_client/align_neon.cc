// SPDX-License-Identifier: MIT
// The strip kernel with arm64 Advanced SIMD (NEON) vectors of 2 doubles; every
// arm64 CPU runs it. Built like the SSE2 unit, one operation for one.
#include <arm_neon.h>

#include <cstdint>

#include "align_strip.h"

namespace torve {
namespace {

struct Neon {
  using Vec = float64x2_t;
  using Mask = uint64x2_t;  // all ones in the chosen lanes
  static constexpr int W = 2;

  static Vec set1(double x) { return vdupq_n_f64(x); }
  static Vec loadu(const double* p) { return vld1q_f64(p); }
  static Vec load_low(const double* p) { return vld1q_dup_f64(p); }
  static void store_low(double* p, Vec v) { vst1q_lane_f64(p, v, 0); }
  static Vec add(Vec a, Vec b) { return vaddq_f64(a, b); }
  static Vec sub(Vec a, Vec b) { return vsubq_f64(a, b); }
  // a > b ? a : b, as x86's MAXPD. Not FMAX or FMAXNM: they return NaN for
  // any NaN operand (or the number for FMAXNM) and +0.0 for (+0.0, -0.0),
  // where this rule returns b.
  static Vec max(Vec a, Vec b) { return vbslq_f64(vcgtq_f64(a, b), a, b); }
  static Mask gt(Vec a, Vec b) { return vcgtq_f64(a, b); }
  static Mask ge(Vec a, Vec b) { return vcgeq_f64(a, b); }
  static Vec blend(Mask m, Vec a, Vec b) { return vbslq_f64(m, b, a); }
  // {v1, next0}
  static Vec shift_in(Vec v, Vec next) { return vextq_f64(v, next, 1); }
  static void transpose(Vec* r) {
    const Vec t0 = vzip1q_f64(r[0], r[1]);
    const Vec t1 = vzip2q_f64(r[0], r[1]);
    r[0] = t0;
    r[1] = t1;
  }
  static Mask from_bits(int bits) {
    const uint64_t lo = (bits & 1) ? ~uint64_t{0} : 0;
    const uint64_t hi = (bits & 2) ? ~uint64_t{0} : 0;
    return vcombine_u64(vcreate_u64(lo), vcreate_u64(hi));
  }
  static Mask prefix_mask(int64_t n) { return from_bits(n <= 0 ? 0 : n >= 2 ? 3 : 1); }
  static Mask lane_mask(int64_t r) { return from_bits(r == 0 ? 1 : r == 1 ? 2 : 0); }
  // The byte SSE2's four MOVMSKPD give: bit k of plane p is lane k of mask p,
  // at 2 * p + k. The masks are all ones or all zeros per lane, so each keeps
  // its two bits and the lanes' bits, all distinct, are added together.
  static void store_trace(uint8_t* p, Mask pair, Mask a_run, Mask e_ext, Mask f_ext) {
    const Mask bits =
        vorrq_u64(vorrq_u64(vandq_u64(pair, vcombine_u64(vcreate_u64(1), vcreate_u64(2))),
                            vandq_u64(a_run, vcombine_u64(vcreate_u64(4), vcreate_u64(8)))),
                  vorrq_u64(vandq_u64(e_ext, vcombine_u64(vcreate_u64(16), vcreate_u64(32))),
                            vandq_u64(f_ext, vcombine_u64(vcreate_u64(64), vcreate_u64(128)))));
    *p = static_cast<uint8_t>(vaddvq_u64(bits));
  }
};

#include "align_strip_kernel.h"

}  // namespace

void align_strip_neon(const StripJob& job) { StripKernel<Neon, NeonVectors>::run(job); }

}  // namespace torve
