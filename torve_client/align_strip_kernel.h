// SPDX-License-Identifier: MIT
// Internal to the aligner: the wavefront kernel over one strip of rows, written
// once over a small set of vector operations (`Isa`) and included by each
// instruction-set unit inside an anonymous namespace, so that every unit keeps
// its own copy, compiled for its own instructions. It includes nothing itself.
//
// Per cell it computes exactly what the recurrence defines, operand for
// operand: extend = E below - cost, open = D below - cost, strict > for
// extending and for E over F, >= for the pair; only the order in which the
// cells are visited differs (anti-diagonals of the strip instead of rows), and
// no cell depends on a cell of its own anti-diagonal.
//
// Isa provides: Vec, Mask, W (doubles per Vec), set1, loadu, add, sub, max
// (x > y ? x : y exactly, as x86's MAXPD, for NaN and signed zeros too), gt,
// ge (ordered), blend(m, a, b) (m ? b : a),
// shift_in(v, next) ({v[1..W-1], next[0]}), load_low(p) (p[0] in lane 0),
// store_low, transpose(Vec[W]), prefix_mask(n) (lanes 0..n-1), lane_mask(r),
// store_trace(p, pair, a_run, e_extends, f_extends).

template <class Isa, int V>
struct StripKernel {
  using Vec = typename Isa::Vec;
  using Mask = typename Isa::Mask;
  static constexpr int W = Isa::W;
  static constexpr int64_t L = static_cast<int64_t>(W) * V;

  struct State {
    Vec d[V];        // D of the previous step (the right neighbours)
    Vec e[V];        // E of the previous step
    Vec f[V];        // F of the previous step
    Vec d_below[V];  // D below of the previous step (the diagonal neighbours)
    Vec b_open[V];   // costs of B runs per lane: 0 in row 0
    Vec b_ext[V];
    Vec open, ext, zero, blocked;
  };

  // One wavefront step. Edge steps hold lanes before their first column (their
  // results are forced to the boundary values D = 0, E = F = -2000) or in
  // column 0 (A runs cost nothing).
  template <bool Edge>
  [[gnu::always_inline]] static inline void step(const StripJob& job, int64_t u, const Vec* score,
                                                 State& s) {
    const int64_t c_below = u - (L - 1);  // column of the bottom lane
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      // Lane k reads what lane k + 1 computed at the step before; the bottom
      // lane reads the row below the strip.
      const Vec next_d = v + 1 < V ? s.d[v + 1 < V ? v + 1 : v] : Isa::load_low(job.d + c_below);
      const Vec next_e = v + 1 < V ? s.e[v + 1 < V ? v + 1 : v] : Isa::load_low(job.e + c_below);
      const Vec d_below = Isa::shift_in(s.d[v], next_d);
      const Vec e_below = Isa::shift_in(s.e[v], next_e);
      Vec a_open = s.open;
      Vec a_ext = s.ext;
      if constexpr (Edge) {
        const Mask column0 = Isa::lane_mask(u - static_cast<int64_t>(v) * W);
        a_open = Isa::blend(column0, a_open, s.zero);
        a_ext = Isa::blend(column0, a_ext, s.zero);
      }
      const Vec e_extend = Isa::sub(e_below, a_ext);
      const Vec e_open = Isa::sub(d_below, a_open);
      const Mask e_extends = Isa::gt(e_extend, e_open);
      Vec e = Isa::max(e_extend, e_open);
      const Vec f_extend = Isa::sub(s.f[v], s.b_ext[v]);
      const Vec f_open = Isa::sub(s.d[v], s.b_open[v]);
      const Mask f_extends = Isa::gt(f_extend, f_open);
      Vec f = Isa::max(f_extend, f_open);
      const Mask a_run = Isa::gt(e, f);
      const Vec gap = Isa::max(e, f);
      const Vec pair = Isa::add(score[v], s.d_below[v]);
      const Mask take_pair = Isa::ge(pair, gap);
      // pair >= gap ? pair : gap, as MAXPD of pair and gap: D, E and F are
      // never NaN or -0.0, so at equal scores pair and gap are equal bit for
      // bit, and a NaN pair (from a NaN score) loses either way.
      Vec d = Isa::max(pair, gap);
      if constexpr (Edge) {
        const Mask before = Isa::prefix_mask(u - job.columns - static_cast<int64_t>(v) * W + 1);
        d = Isa::blend(before, d, s.zero);
        e = Isa::blend(before, e, s.blocked);
        f = Isa::blend(before, f, s.blocked);
      }
      Isa::store_trace(job.trace + (u * V + v) * (W / 2), take_pair, a_run, e_extends, f_extends);
      s.d[v] = d;
      s.e[v] = e;
      s.f[v] = f;
      s.d_below[v] = d_below;
    }
    // The top lane's results are the row below the next strip.
    Isa::store_low(job.d + u, s.d[0]);
    Isa::store_low(job.e + u, s.e[0]);
  }

  // The scores of steps low .. low + W - 1 when a lane has a patch among
  // them: such a lane's row is loaded as it is and each patched cell blended
  // in from a broadcast of its value (no scalar stores into a copy, which the
  // vector load after them would have to wait for); then the lane moves on to
  // its next patch.
  [[gnu::always_inline]] static inline void load_patched(const StripJob& job, int64_t low,
                                                         const RowPatch** patch,
                                                         int64_t* patch_step, Vec (*score)[V]) {
    for (int v = 0; v < V; ++v) {
      Vec rows[W];
      for (int q = 0; q < W; ++q) {
        const int64_t k = v * W + q;
        rows[q] = Isa::loadu(job.rows[k] + low);
        if (patch_step[k] < low) continue;
        const RowPatch* p = patch[k];
        do {
          rows[q] = Isa::blend(Isa::lane_mask(p->column + k - low), rows[q], Isa::set1(p->value));
          ++p;
        } while (p->column != RowPatchEnd && p->column + k >= low);
        patch[k] = p;
        patch_step[k] = p->column == RowPatchEnd ? -1 : p->column + k;
      }
      Isa::transpose(rows);
      for (int t = 0; t < W; ++t) score[t][v] = rows[t];
    }
  }

  static void run(const StripJob& job) {
    State s;
    s.open = Isa::set1(AlignGapOpen);
    s.ext = Isa::set1(AlignGapExtend);
    s.zero = Isa::set1(0.0);
    s.blocked = Isa::set1(BlockingScore);
    for (int v = 0; v < V; ++v) {
      // Column N: D = 0, E = F = blocked; the diagonal of the first step too.
      s.d[v] = s.zero;
      s.e[v] = s.blocked;
      s.f[v] = s.blocked;
      s.d_below[v] = s.zero;
      const Mask row0 = job.row0_lane >= 0
                            ? Isa::lane_mask(job.row0_lane - static_cast<int64_t>(v) * W)
                            : Isa::lane_mask(-1);
      s.b_open[v] = Isa::blend(row0, s.open, s.zero);
      s.b_ext[v] = Isa::blend(row0, s.ext, s.zero);
    }
    // The next patch of each lane and its step (column c of lane k is step
    // c + k; steps and so columns go down), and the latest of those steps.
    const RowPatch* patch[L];
    int64_t patch_step[L];
    int64_t next_patch = -1;
    for (int64_t k = 0; k < L; ++k) {
      patch[k] = job.patches[k];
      patch_step[k] = patch[k]->column == RowPatchEnd ? -1 : patch[k]->column + k;
      if (patch_step[k] > next_patch) next_patch = patch_step[k];
    }
    for (int64_t low = job.steps - W; low >= job.first_step; low -= W) {
      // Scores of steps low .. low + W - 1: a W x W transpose per vector.
      Vec score[W][V];
      if (next_patch >= low) [[unlikely]] {
        load_patched(job, low, patch, patch_step, score);
        next_patch = -1;
        for (int64_t k = 0; k < L; ++k) {
          if (patch_step[k] > next_patch) next_patch = patch_step[k];
        }
      } else {
        for (int v = 0; v < V; ++v) {
          Vec rows[W];
          for (int q = 0; q < W; ++q) rows[q] = Isa::loadu(job.rows[v * W + q] + low);
          Isa::transpose(rows);
          for (int t = 0; t < W; ++t) score[t][v] = rows[t];
        }
      }
      if (low + W - 1 < job.columns && low >= L) {
        for (int t = W - 1; t >= 0; --t) step<false>(job, low + t, score[t], s);
      } else {
        for (int t = W - 1; t >= 0; --t) step<true>(job, low + t, score[t], s);
      }
    }
  }
};
