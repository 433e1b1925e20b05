// SPDX-License-Identifier: MIT
// The combining step and the download decoding on the scale scenario's data
// (tools/make_synthetic_dataset.py, fetched through the stand-in at start).
//
// Combine/pairs: combine_domain_alignments over the first 24 templates (276
// pairs of 150 to 400 residues with their structural overrides), on one
// processor and on all; time_per_pair and time_per_cell are per template pair
// and per matrix cell. The listing and restraint text go to /dev/null.
//
// Decode/chunk: parse_domain_alignment, as the download calls it, over the
// first 10000 lines of the dataset's alignment records (one download chunk);
// bytes_per_second is the JSON text decoded.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "combine.h"
#include "ordered_pool.h"
#include "output_file.h"
#include "report.h"
#include "scale_data.h"
#include "service.h"

namespace {

torve_bench::ScaleData& scale_data() {
  static torve_bench::ScaleData data = torve_bench::load_scale_data();
  return data;
}

void combine_bench(benchmark::State& state, bool one_processor) {
  torve_bench::ScaleData& data = scale_data();
  const size_t count = std::min<size_t>(24, data.templates.size());
  const std::vector<torve::ZIRKInput> templates(data.templates.begin(),
                                                data.templates.begin() + static_cast<long>(count));
  std::unique_ptr<torve_bench::OneProcessor> pin;
  if (one_processor) pin = std::make_unique<torve_bench::OneProcessor>();
  torve::OutputFile hat3 = torve::create_output("/dev/null", torve::system_env());
  torve::OutputFile listing = torve::create_output("/dev/null", torve::system_env());
  const torve::Hat3Settings settings;
  {
    torve_bench::QuietStdout quiet;
    for (auto _ : state) {
      torve::combine_domain_alignments(templates, data.alignments, 0.75, settings, hat3, listing);
    }
  }
  const double pairs = static_cast<double>(count * (count - 1) / 2);
  state.counters["threads"] = static_cast<double>(torve::usable_processors());
  state.counters["time_per_pair"] = benchmark::Counter(
      pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["time_per_cell"] = benchmark::Counter(
      torve_bench::pair_cells(templates),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<std::string_view> chunk_lines(const std::string& text, size_t count) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (lines.size() < count && at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + at, end - at);
    at = end + 1;
  }
  return lines;
}

void decode_bench(benchmark::State& state) {
  static const std::string text = torve_test::read_file(scale_data().alignments_jsonl);
  const std::vector<std::string_view> lines = chunk_lines(text, 10000);
  size_t bytes = 0;
  for (std::string_view line : lines) bytes += line.size() + 1;
  for (auto _ : state) {
    for (std::string_view line : lines) {
      torve::RESTAlignment a = torve::parse_domain_alignment(line);
      benchmark::DoNotOptimize(a.EQUIVALENCE.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["lines"] = static_cast<double>(lines.size());
}

}  // namespace

void register_combine_benchmarks() {
  benchmark::RegisterBenchmark("Combine/pairs/one_processor", combine_bench, true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Combine/pairs/all_processors", combine_bench, false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Decode/chunk", decode_bench)->Unit(benchmark::kMillisecond);
}
