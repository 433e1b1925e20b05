#!/bin/bash
# SPDX-License-Identifier: MIT
# Wall time of one whole run against a distant service: serves DATA with
# zirk_standin at --latency MS (and the fault rule in STANDIN_RULE, if set) on a
# free loopback port, runs torve_client on INPUT (a FASTA file, or T:FILE for a
# template list) with TORVE_ZIRK_CONNECTIONS=N and the extra environment or
# wrapper words given after OUT (TORVE_ZIRK_OVERLAP=0, taskset -c 0,1, ...), and
# prints the status, the wall time, the requests the stand-in received, the
# sha256 of the three output files (their first 16 digits) and the client's
# "time per phase" line. The stand-in is stopped whatever happens.
#
# Usage: scripts/in_flight_run.sh BUILD_DIR DATA INPUT MS N OUT [WORDS...]
#   scripts/in_flight_run.sh build examples/sample examples/sample/queries.fa 100 8 /tmp/r8
#   STANDIN_RULE="alignments: stall:2*13" scripts/in_flight_run.sh build D T:D/templates.txt \
#       0 1 /tmp/fh TORVE_ZIRK_OVERLAP=0 taskset -c 3,4
set -eu
build=$(cd "$1" && pwd); data=$2; input=$3; latency=$4; connections=$5; out=$6; shift 6
rm -rf "$out"; mkdir -p "$out"
rule=()
if [ -n "${STANDIN_RULE:-}" ]; then rule=(--fault-rule "$STANDIN_RULE"); fi
"$build/standin/zirk_standin" --data "$data" --latency "$latency" --exit-after 900 \
  --log "$out/requests.log" "${rule[@]}" > "$out/standin.txt" &
standin=$!
trap 'kill $standin 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$out/standin.txt" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$out/standin.txt" | head -1)
if [[ $input == T:* ]]; then in=(-templates "${input#T:}"); else in=(-i "$input"); fi
start=$(date +%s.%N)
status=0
env TORVE_ZIRK_CONNECTIONS="$connections" "$@" "$build/torve_client/torve_client" \
  -url "http://127.0.0.1:$port/zirk/REST1.0/" "${in[@]}" -hat3 "$out/hat3" \
  -sequences "$out/sequences.fa" -alignments "$out/alignments" \
  > "$out/out.txt" 2> "$out/err.txt" || status=$?
end=$(date +%s.%N)
echo "N=$connections status=$status wall=$(printf %.2f "$(echo "$end - $start" | bc)")" \
  "requests=$(grep -c '^>>> REQUEST' "$out/requests.log")" \
  "sha256=$(cat "$out/hat3" "$out/sequences.fa" "$out/alignments" | sha256sum | cut -c1-16)" \
  "$(grep 'time per phase' "$out/err.txt" | sed 's/torve_client: //')"
