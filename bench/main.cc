// SPDX-License-Identifier: MIT
// torve_bench: the matrix kernels, the per-pair combining step, the download
// decoding and the restraint filter. Figures, not tests: run with --benchmark_repetitions and
// read the medians.
#include <benchmark/benchmark.h>

void register_kernel_benchmarks();
void register_combine_benchmarks();
void register_filter_benchmarks();

int main(int argc, char** argv) {
  register_kernel_benchmarks();
  register_combine_benchmarks();
  register_filter_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
