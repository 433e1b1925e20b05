#!/bin/sh
# Runs torve_client end to end on the bundled sample data: starts the local
# stand-in ZIRK service on a free loopback port, runs the client on the sample
# queries into out/sample/, and stops the stand-in whatever happens.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target torve_client zirk_standin

out="$root/out/sample"
mkdir -p "$out"
log=$(mktemp)
"$root/build/standin/zirk_standin" --data "$root/examples/sample" --port 0 --exit-after 1800 \
  >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
trap 'exit 130' INT TERM

port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "The stand-in service did not start:" >&2
  cat "$log" >&2
  exit 1
fi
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
else
  echo "torve_client ended with status $status" >&2
fi
exit "$status"
