// SPDX-License-Identifier: MIT
// torve_combine_compare: the combining phase of the scale scenario done three
// ways on the same data in one process, with the ratios measured side by side:
//   literal  - a fresh M x N matrix of doubles per pair, the background from the
//              BLOSUM62 table cell by cell, the structural equivalences written
//              over it, the seven-matrix aligner of the test tree; one thread;
//   one      - combine_domain_alignments on one processor;
//   all      - combine_domain_alignments on every usable processor.
// All three write their listing and restraint files; they must be identical.
// With --kernel it also times the aligner alone (align_scores, fill and
// traceback) on matrices of the same sizes, one per pair, on one processor,
// after each run of the phase on one processor: rows lent from a small pool
// that stays in cache, nothing built or written, so that the phase's time per
// cell can be set beside the kernel's.
//
// Usage: torve_combine_compare [--templates K] [--repeat R] [--no-literal]
//                              [--kernel] [generator options]
//   --templates K  combine only the first K templates (default: all);
//   --repeat R     runs of each fast way, the median is reported (default 5);
//   --no-literal   skip the literal way (minutes on the larger scenarios);
//   --kernel       time the aligner alone on the pairs' matrix sizes (R runs);
// other arguments go to tools/make_synthetic_dataset.py.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "aligner.h"
#include "aligner_internal.h"
#include "blosum.h"
#include "client_extras.h"
#include "combine.h"
#include "listing.h"
#include "literal_align.h"
#include "matrix_align.h"
#include "ordered_pool.h"
#include "output_file.h"
#include "report.h"
#include "restraint_lines.h"
#include "scale_data.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first character of the decimal form of the score truncated toward zero.
char equivalence_character(double score) {
  const double t = std::trunc(score);
  if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0)) return '-';
  return std::to_string(static_cast<int64_t>(t))[0];
}

// One pair the literal way.
void literal_pair(const torve::ZIRKInput& A, const torve::ZIRKInput& B,
                  const std::unordered_map<std::string, torve::StoredAlignment>& alignments,
                  double alpha, const torve::Hat3Settings& settings, torve::OutputFile& hat3,
                  torve::OutputFile& listing) {
  const size_t M = A.Sequence.size();
  const size_t N = B.Sequence.size();
  torve_test::FloatMatrix m = torve_test::InitializeFloatMatrix(M, N);
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < N; ++j) {
      const double s = torve::blosum62(static_cast<unsigned char>(A.Sequence[i]),
                                       static_cast<unsigned char>(B.Sequence[j]));
      m[i][j] = s > 0 ? s / torve::BLOSUM62Max * 9.999 * alpha : 0.0;
    }
  }
  bool joined = false;
  for (const torve::RESTDomain& da : A.Domains) {
    for (const torve::RESTDomain& db : B.Domains) {
      bool reversed = false;
      auto found = alignments.find(da.DomainID + "_" + db.DomainID);
      if (found == alignments.end()) {
        found = alignments.find(db.DomainID + "_" + da.DomainID);
        if (found == alignments.end()) continue;
        reversed = true;
      }
      const torve::StoredAlignment stored = found->second;
      joined = true;
      stored.for_each_column([&](uint32_t index_a, uint32_t index_b, unsigned char c) {
        if (c < '0' || c > '9') torve::fatal("non-digit equivalence");
        const uint32_t ia = reversed ? index_b : index_a;
        const uint32_t ib = reversed ? index_a : index_b;
        if (ia >= da.ResidueNumberInts.size() || ib >= db.ResidueNumberInts.size()) return;
        const int64_t row = da.ResidueNumberInts[ia] - A.Start;
        const int64_t col = db.ResidueNumberInts[ib] - B.Start;
        if (row < 0 || row >= static_cast<int64_t>(M) || col < 0 ||
            col >= static_cast<int64_t>(N)) {
          return;
        }
        m[static_cast<size_t>(row)][static_cast<size_t>(col)] = c - '0';
      });
    }
  }
  const torve_test::AlignMatrixResult aligned = torve_test::literal_align_matrix(m);
  const size_t L = aligned.aligned.size();
  torve::RESTAlignment r;
  r.ID1 = A.FullID;
  r.ID2 = B.FullID;
  r.PRIMS1.assign(L, '-');
  r.PRIMS2.assign(L, '-');
  r.SECOS1.assign(L, ' ');
  r.SECOS2.assign(L, ' ');
  r.EQUIVALENCE.assign(L, '0');
  r.LOWSIMILARITY = !joined;
  for (size_t c = 0; c < L; ++c) {
    const auto a = static_cast<int64_t>(aligned.aligned[c][0]);
    const auto b = static_cast<int64_t>(aligned.aligned[c][1]);
    if (a != -1 && b != -1) r.EQUIVALENCE[c] = equivalence_character(aligned.aligned[c][2]);
    if (a != -1) r.PRIMS1[c] = A.Sequence[static_cast<size_t>(a)];
    if (b != -1) r.PRIMS2[c] = B.Sequence[static_cast<size_t>(b)];
  }
  torve::write_output(listing, torve::format_listing_entry(r) + "\n");
  if (joined) {
    torve_test::output_alignment_hat3(hat3, A.Hat3Index, B.Hat3Index, r.PRIMS1, r.PRIMS2,
                                      r.EQUIVALENCE, settings);
  }
}

// The aligner alone over every pair's M x N: rows lent from a pool of
// RowPeriod background-like rows (digits on a diagonal) as wide as the longest
// template, so the figure is the fill and the traceback and nothing else.
double kernel_alone(const std::vector<torve::ZIRKInput>& templates) {
  constexpr size_t RowPeriod = 64;
  size_t width = 0;
  for (const torve::ZIRKInput& t : templates) width = std::max(width, t.Sequence.size());
  const size_t stride = width + torve::AlignRowPadding;
  std::vector<double> pool(torve::AlignRowPadding + RowPeriod * stride, 0.0);
  uint64_t state = 12345;
  for (size_t i = 0; i < RowPeriod; ++i) {
    double* row = pool.data() + torve::AlignRowPadding + i * stride;
    for (size_t j = 0; j < width; ++j) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const uint64_t r = state >> 33;
      row[j] = r % 3 == 0 ? static_cast<double>(r % 7) * 0.68 : 0.0;
    }
    if (i < width) row[i] = 8.0;
  }
  struct Rows {
    const double* first;
    size_t stride;
    size_t columns;  // N of the current pair
    const double* row(size_t i) const { return first + (i % RowPeriod) * stride; }
    const double* row_data(size_t i) const { return row(i); }
    void fill_row(size_t i, double* out) const { std::copy_n(row(i), columns, out); }
    double cell(size_t i, size_t j) const { return row(i)[j]; }
  } rows{pool.data() + torve::AlignRowPadding, stride, 0};
  torve::AlignWorkspace ws;
  torve::AlignResult result;
  double sum = 0;
  torve_bench::OneProcessor pin;
  const Clock::time_point start = Clock::now();
  for (size_t x = 0; x < templates.size(); ++x) {
    for (size_t y = x + 1; y < templates.size(); ++y) {
      rows.columns = templates[y].Sequence.size();
      torve::align_scores(ws, templates[x].Sequence.size(), rows.columns, rows, result);
      sum += result.sim_tot;
    }
  }
  const double seconds = seconds_since(start);
  if (sum < 0) std::printf("%g\n", sum);  // keeps the work
  return seconds;
}

struct Outputs {
  std::string hat3, listing;
};

Outputs open_outputs(const std::string& dir, const std::string& name, torve::OutputFile& hat3,
                     torve::OutputFile& listing) {
  Outputs o{dir + "/" + name + ".hat3", dir + "/" + name + ".listing"};
  hat3 = torve::create_output(o.hat3, torve::system_env());
  listing = torve::create_output(o.listing, torve::system_env());
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t limit = 0;
  int repeat = 5;
  bool literal = true;
  bool kernel = false;
  std::vector<std::string> generator_args;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--templates" && k + 1 < argc) {
      limit = static_cast<size_t>(std::atol(argv[++k]));
    } else if (a == "--repeat" && k + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--no-literal") {
      literal = false;
    } else if (a == "--kernel") {
      kernel = true;
    } else {
      generator_args.push_back(a);
    }
  }
  try {
    std::printf("loading the scale scenario's data through zirk_standin...\n");
    torve_bench::ScaleData data = torve_bench::load_scale_data(generator_args);
    std::vector<torve::ZIRKInput> templates = data.templates;
    if (limit > 0 && limit < templates.size()) templates.resize(limit);
    const size_t n = templates.size();
    const double pairs = static_cast<double>(n * (n - 1) / 2);
    const double cells = torve_bench::pair_cells(templates);
    std::printf("templates %zu, pairs %.0f, matrix cells %.4g, kernel %s, processors %zu\n", n,
                pairs, cells, torve::align_kernel_name(torve::best_align_kernel()),
                torve::usable_processors());
    std::printf(
        "stored alignments %zu, paired columns %llu, store %.1f MB, %.2f bytes per paired "
        "column\n",
        data.alignments.size(), static_cast<unsigned long long>(data.alignments.paired_columns()),
        static_cast<double>(data.alignments.memory_bytes()) / 1e6,
        static_cast<double>(data.alignments.memory_bytes()) /
            static_cast<double>(std::max<uint64_t>(1, data.alignments.paired_columns())));
    const torve::Hat3Settings settings;
    const std::string dir = data.dir->path;

    // With --kernel, each run on one processor is followed by a run of the
    // aligner alone, so that both see the same conditions (the machine may be
    // shared); the ratio is the median of the per-run ratios.
    std::vector<double> kernel_times, kernel_ratios;
    auto fast_run = [&](const std::string& name, bool one) {
      std::vector<double> times;
      Outputs o;
      for (int r = 0; r < repeat; ++r) {
        torve::OutputFile hat3, listing;
        o = open_outputs(dir, name, hat3, listing);
        std::unique_ptr<torve_bench::OneProcessor> pin;
        if (one) pin = std::make_unique<torve_bench::OneProcessor>();
        torve_bench::QuietStdout quiet;
        const Clock::time_point start = Clock::now();
        torve::combine_domain_alignments(templates, data.alignments, 0.75, settings, hat3, listing);
        torve::close_output(hat3);
        torve::close_output(listing);
        times.push_back(seconds_since(start));
        if (one && kernel) {
          kernel_times.push_back(kernel_alone(templates));
          kernel_ratios.push_back(times.back() / kernel_times.back());
        }
      }
      return std::make_pair(median(times), o);
    };
    const auto [one_time, one_out] = fast_run("one", true);
    const auto [all_time, all_out] = fast_run("all", false);

    torve::OutputFile hat3, listing;
    const Outputs literal_out = open_outputs(dir, "literal", hat3, listing);
    double literal_time = 0;
    if (literal) {
      torve_bench::OneProcessor pin;
      const auto by_key = torve_test::alignments_by_key(data.alignments);
      const Clock::time_point start = Clock::now();
      for (size_t x = 0; x < n; ++x) {
        for (size_t y = x + 1; y < n; ++y) {
          literal_pair(templates[x], templates[y], by_key, 0.75, settings, hat3, listing);
        }
      }
      torve::close_output(hat3);
      torve::close_output(listing);
      literal_time = seconds_since(start);
    }

    const bool same =
        (!literal ||
         (torve_test::read_file(one_out.hat3) == torve_test::read_file(literal_out.hat3) &&
          torve_test::read_file(one_out.listing) == torve_test::read_file(literal_out.listing))) &&
        torve_test::read_file(all_out.hat3) == torve_test::read_file(one_out.hat3) &&
        torve_test::read_file(all_out.listing) == torve_test::read_file(one_out.listing);
    auto line = [&](const char* way, double t, int runs) {
      std::printf("%-34s %9.3f s  %7.2f ns/cell  %8.1f us/pair  (%d run%s)\n", way, t,
                  t / cells * 1e9, t / pairs * 1e6, runs, runs == 1 ? "" : "s, median");
    };
    if (literal) line("literal, one thread", literal_time, 1);
    line("combine_domain_alignments, 1 proc", one_time, repeat);
    line("combine_domain_alignments, all", all_time, repeat);
    if (kernel) {
      const double t = median(kernel_times);
      line("aligner alone, same sizes, 1 proc", t, repeat);
      std::printf(
          "phase over aligner alone on one processor: %+.1f %% (median of the runs' ratios)\n",
          (median(kernel_ratios) - 1) * 100);
    }
    std::printf("all processors over one: %.2fx\n", one_time / all_time);
    if (literal) {
      std::printf("speed-up over literal: %.1fx on one processor, %.1fx on all\n",
                  literal_time / one_time, literal_time / all_time);
    }
    std::printf("output files identical: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
  } catch (const torve::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
