#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs each libFuzzer harness for a fixed time, one after another, on one
# processor at the lowest priority, growing its corpus in a scratch copy.
#
#   scripts/fuzz.sh BUILD_DIR [HARNESS ...]
#
# BUILD_DIR is a build configured with clang and -DTORVE_FUZZERS=ON (see
# README). FUZZ_SECONDS (default 60) sets the time per harness, FUZZ_CPU the
# processor (default 0). The committed seed corpus in fuzz/corpus/<harness>/
# is only read; new inputs go to BUILD_DIR/corpus/<harness>/, and findings
# (crash-*, leak-*, oom-*, timeout-*) to BUILD_DIR/findings/<harness>/.
# To fold new inputs into the committed corpus, minimised:
#   fuzz_<harness> -merge=1 fuzz/corpus/<harness> BUILD_DIR/corpus/<harness>
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [HARNESS ...]}
shift
seconds=${FUZZ_SECONDS:-60}
cpu=${FUZZ_CPU:-0}
harnesses=${*:-fasta records residue_numbers domain_answer template_list options}
status=0
for h in $harnesses; do
  bin="$build/fuzz/fuzz_$h"
  [ -x "$bin" ] || { echo "missing $bin (build the fuzz targets first)" >&2; exit 1; }
  mkdir -p "$build/corpus/$h" "$build/findings/$h"
  echo "== fuzz_$h for $seconds s on processor $cpu"
  nice -n 19 taskset -c "$cpu" "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$h/" \
    "$build/corpus/$h" "$root/fuzz/corpus/$h" 2>"$build/findings/$h.log" || status=1
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)|ERROR|SUMMARY' \
    "$build/findings/$h.log" || true
done
exit "$status"
