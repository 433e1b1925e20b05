// SPDX-License-Identifier: MIT
// torve_store_bench: the answer store at the alignment phase's scale. A store
// of 200,000 domain pairs (a third holding one alignment record taken from
// examples/sample, the rest answered with nothing usable, as in that sample)
// is filled once per body form; the benchmarks then look all pairs up at once,
// keep one chunk of 10,000 pairs, and report the file's size on disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "record_store.h"

namespace {

constexpr size_t Pairs = 200000;
constexpr size_t ChunkPairs = 10000;

// The status -1 records of the sample, one per line.
std::vector<std::string> sample_records() {
  std::ifstream in(std::string(TORVE_SOURCE_DIR) + "/examples/sample/alignments.jsonl");
  std::vector<std::string> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"StatusCode\":-1") != std::string::npos) records.push_back(line + "\n");
  }
  if (records.empty()) throw std::runtime_error("no sample alignment records");
  return records;
}

std::string pair_key(size_t i) {
  return "d" + std::to_string(i / 1000) + "A01_e" + std::to_string(i % 1000) + "B02";
}

struct FilledStore {
  std::string directory;
  std::vector<std::string> keys;
  int64_t file_bytes = 0;
  double fill_seconds = 0;
  torve::RecordStore store;
};

torve::RecordStoreSettings settings_for(const std::string& directory, bool compress) {
  torve::RecordStoreSettings settings;
  settings.directory = directory;
  settings.compress = compress;
  return settings;
}

// One filled store per body form, made on first use and kept for the process.
FilledStore& filled_store(bool compress) {
  static std::map<bool, std::unique_ptr<FilledStore>> stores;
  std::unique_ptr<FilledStore>& slot = stores[compress];
  if (slot) return *slot;
  slot = std::make_unique<FilledStore>();
  FilledStore& filled = *slot;
  char pattern[] = "/tmp/torve_store_bench_XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  filled.directory = pattern;
  static const bool cleanup_registered = [] {
    return std::atexit([] {
             for (auto& [form, s] : stores) std::filesystem::remove_all(s->directory);
           }) == 0;
  }();
  (void)cleanup_registered;
  const std::vector<std::string> records = sample_records();
  torve::RecordStore store =
      torve::open_record_store(settings_for(filled.directory, compress), "bench",
                               [](const std::string& m) { throw std::runtime_error(m); });
  for (size_t i = 0; i < Pairs; ++i) filled.keys.push_back(pair_key(i));
  const auto start = std::chrono::steady_clock::now();
  for (size_t first = 0; first < Pairs; first += ChunkPairs) {
    std::vector<torve::PairAnswer> answers;
    for (size_t i = first; i < first + ChunkPairs; ++i) {
      answers.push_back({filled.keys[i], i % 3 == 0
                                             ? std::string_view(records[i / 3 % records.size()])
                                             : std::string_view()});
    }
    torve::keep_pair_alignments(store, answers);
  }
  filled.fill_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  filled.file_bytes = static_cast<int64_t>(
      std::filesystem::file_size(filled.directory + "/" + torve::RecordStoreFileName));
  filled.store = std::move(store);
  return filled;
}

// All 200,000 pairs looked up at once, as a warm run does before downloading.
void BM_FindPairAlignments(benchmark::State& state) {
  FilledStore& filled = filled_store(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<char> answered = torve::find_pair_alignments(
        filled.store, filled.keys,
        [&](size_t, std::string_view records) { bytes += records.size(); });
    benchmark::DoNotOptimize(answered.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Pairs));
  state.counters["file_MB"] = static_cast<double>(filled.file_bytes) / 1e6;
  state.counters["fill_s"] = filled.fill_seconds;
}
BENCHMARK(BM_FindPairAlignments)
    ->ArgName("deflated")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The same lookup in a store that holds none of the pairs (a cold run's cost).
void BM_FindPairAlignmentsAllMissing(benchmark::State& state) {
  FilledStore& filled = filled_store(true);
  std::vector<std::string> keys;
  for (size_t i = 0; i < Pairs; ++i) keys.push_back("x" + pair_key(i));
  for (auto _ : state) {
    std::vector<char> answered =
        torve::find_pair_alignments(filled.store, keys, [](size_t, std::string_view) {});
    benchmark::DoNotOptimize(answered.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Pairs));
}
BENCHMARK(BM_FindPairAlignmentsAllMissing)->Unit(benchmark::kMillisecond);

// Keeping one downloaded chunk of 10,000 pairs in one transaction.
void BM_KeepChunk(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  const std::vector<std::string> records = sample_records();
  char pattern[] = "/tmp/torve_store_bench_XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  const std::string directory = pattern;
  {
    torve::RecordStore store =
        torve::open_record_store(settings_for(directory, compress), "bench",
                                 [](const std::string& m) { throw std::runtime_error(m); });
    std::vector<std::string> keys;
    for (size_t i = 0; i < ChunkPairs; ++i) keys.push_back(pair_key(i));
    std::vector<torve::PairAnswer> answers;
    for (size_t i = 0; i < ChunkPairs; ++i) {
      answers.push_back({keys[i], i % 3 == 0 ? std::string_view(records[i / 3 % records.size()])
                                             : std::string_view()});
    }
    for (auto _ : state) torve::keep_pair_alignments(store, answers);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ChunkPairs));
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_KeepChunk)->ArgName("deflated")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
