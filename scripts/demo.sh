#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs torve_client end to end on the bundled sample data: starts the local
# stand-in ZIRK service on a free loopback port, runs the client on the sample
# queries into out/sample/, stops the stand-in whatever happens, and runs
# torve_coverage on the result (coverage.html and the tables beside it).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target torve_client zirk_standin torve_coverage

out="$root/out/sample"
mkdir -p "$out"
log=$(mktemp)
standin_pid=""
trap 'kill "$standin_pid" 2>/dev/null || true; rm -f "$log"' EXIT
trap 'exit 130' INT TERM
. "$root/scripts/standin_lib.sh"
start_standin "$root/build/standin/zirk_standin" "$root/examples/sample" "$log" 1800
port=$standin_port
echo "Stand-in ZIRK service on http://127.0.0.1:$port/zirk/REST1.0/"

cd "$out"
status=0
"$root/build/torve_client/torve_client" -url "http://127.0.0.1:$port/zirk/REST1.0/" \
  -i "$root/examples/sample/queries.fa" || status=$?
echo
if [ "$status" -eq 0 ]; then
  echo "Output files in $out:"
  echo "  hat3               restraint lines: $(wc -l <hat3)"
  echo "  zirk_sequences.fa  sequences (templates, then queries): $(grep -c '^>' zirk_sequences.fa)"
  echo "  zirk_alignments    listing entries: $(grep -c '^Query ' zirk_alignments)"
  echo
  "$root/build/torve_coverage/torve_coverage" -i "$root/examples/sample/queries.fa" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "Coverage of the queries: $out/coverage.html (tables: coverage.tsv, templates.tsv, hits.tsv;"
    echo "  coverage.features for an alignment viewer)"
  else
    echo "torve_coverage ended with status $status" >&2
  fi
else
  echo "torve_client ended with status $status" >&2
fi
exit "$status"
