// SPDX-License-Identifier: MIT
// The filter on a restraint file of 256 MiB shaped like the family-heavy
// scenario's (765 templates, every pair joined, about 40 lines per pair), with
// the partner counts handed over as the combining phase gathers them.
//
// Filter/rewrite: template 0 is dropped, so nearly every line is kept and
// renumbered: the whole file is read once and written once.
// Filter/unchanged: every template stays under its own number, so the
// restraint file is left as it is and only the sequence file is written.
// bytes_per_second is the restraint file's size over the time of one call.
//
// Restraints/format: format_alignment_hat3 on one pair of a family (200
// columns, digits 3 to 9 with a few gaps and low digits), as the combining
// phase calls it once per joined pair; items_per_second counts lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client_extras.h"
#include "restraint_filter.h"
#include "restraint_lines.h"
#include "test_util.h"

namespace {

struct FilterData {
  torve_test::TempDir dir;
  std::string sequences_text;
  std::string master = dir.file("hat3.master");
  torve::RestraintCounts counts;
  int64_t bytes = 0;

  FilterData() {
    constexpr int templates = 765;
    constexpr int64_t target = int64_t{256} << 20;
    for (int k = 0; k < templates; ++k) {
      sequences_text += ">ZIRK_t" + std::to_string(k) + "||1||300\n" + std::string(300, 'A') + "\n";
    }
    counts.partners.assign(templates, 0);
    std::FILE* out = std::fopen(master.c_str(), "wb");
    std::string block;
    for (int x = 0; x < templates && bytes < target; ++x) {
      for (int y = x + 1; y < templates && bytes < target; ++y) {
        block.clear();
        for (int r = 0; r < 40; ++r) {
          const std::string a = std::to_string(10 + r + x % 50);
          const std::string b = std::to_string(12 + r + y % 50);
          block += std::to_string(x) + " " + std::to_string(y) + " 1 " +
                   std::to_string(1 + (r + x + y) % 9) + ".00000 " + a + " " + a + " " + b + " " +
                   b + " k\n";
        }
        std::fwrite(block.data(), 1, block.size(), out);
        bytes += static_cast<int64_t>(block.size());
        counts.lines += 40;
        ++counts.partners[static_cast<size_t>(x)];
        ++counts.partners[static_cast<size_t>(y)];
      }
    }
    std::fclose(out);
  }
};

FilterData& filter_data() {
  static FilterData data;
  return data;
}

void filter_bench(benchmark::State& state, bool drop_first) {
  FilterData& data = filter_data();
  torve::RestraintCounts counts = data.counts;
  if (drop_first) counts.partners[0] = 0;  // counted as without restraints: its lines go
  const std::string hat3 = data.dir.file("hat3");
  const std::string sequences = data.dir.file("zirk_sequences.fa");
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh name for the same data: the filter replaces `hat3`, never the master.
    std::remove(hat3.c_str());
    if (link(data.master.c_str(), hat3.c_str()) != 0) state.SkipWithError("link failed");
    torve_test::write_file(sequences, data.sequences_text);
    state.ResumeTiming();
    torve_test::filter_files(sequences, hat3, 22.5, counts);
  }
  state.SetBytesProcessed(state.iterations() * data.bytes);
}

void format_bench(benchmark::State& state) {
  std::string query, templ, digits;
  uint64_t seed = 7;
  for (int c = 0; c < 200; ++c) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const int r = static_cast<int>(seed >> 58);  // 0 .. 63
    query += r == 0 ? '-' : 'A';
    templ += r == 1 ? '-' : 'C';
    digits += static_cast<char>(r < 4 ? '0' + r : '3' + r % 7);
  }
  torve::Hat3Settings settings;
  std::string out;
  int64_t lines = 0;
  for (auto _ : state) {
    out.clear();
    lines += torve::format_alignment_hat3(out, 17, 342, query, templ, digits, settings);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(lines);
}

}  // namespace

void register_filter_benchmarks() {
  benchmark::RegisterBenchmark("Restraints/format", format_bench);
  benchmark::RegisterBenchmark("Filter/rewrite", filter_bench, true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Filter/unchanged", filter_bench, false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
