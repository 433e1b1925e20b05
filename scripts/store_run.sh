#!/bin/sh
# SPDX-License-Identifier: MIT
# Wall time of whole runs with and without the answer store against a distant
# service: serves a dataset with zirk_standin at --latency MS (default 50) on a
# free loopback port and, RUNS times (default 3), runs torve_client without a
# store, then cold (a new, empty store), then warm (the same store again).
# Prints every run, the medians, the number of requests of each kind of run and
# the store's size on disk, and checks that all runs wrote byte-identical files.
# The stand-in is stopped whatever happens.
#
# Usage: scripts/store_run.sh [BUILD_DIR] sample|scale [RUNS] [LATENCY_MS]
#   sample: examples/sample through the chain search, as scripts/demo.sh runs it;
#   scale:  the scale scenario (tools/make_synthetic_dataset.py defaults, its
#           template list), as scripts/scale_run.sh runs it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
if [ $# -gt 0 ] && [ "$1" != sample ] && [ "$1" != scale ]; then
  build=$(cd "$1" && pwd)
  shift
fi
scenario=${1:-}
runs=${2:-3}
latency=${3:-50}
case "$scenario" in
  sample | scale) ;;
  *) echo "Usage: $0 [BUILD_DIR] sample|scale [RUNS] [LATENCY_MS]" >&2; exit 2 ;;
esac
client="$build/torve_client/torve_client"
standin="$build/standin/zirk_standin"
. "$root/scripts/standin_lib.sh"
require_programs "$build" "$client" "$standin"

work=$(mktemp -d)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$scenario" = sample ]; then
  data="$root/examples/sample"
  input="-i $root/examples/sample/queries.fa"
else
  echo "Generating the dataset..."
  python3 "$root/tools/make_synthetic_dataset.py" "$work/data"
  data="$work/data"
  input="-templates $work/data/templates.txt"
fi

start_standin "$standin" "$data" "$work/standin.log" 3600 --latency "$latency" --log "$work/requests.log"
url="http://127.0.0.1:$standin_port/zirk/REST1.0/"
echo "Stand-in on $url, every answer $latency ms late; $runs runs of each kind"

# shellcheck disable=SC2086 # $input holds an option and its value
python3 - "$work" "$runs" "$client" "$url" $input <<'PY'
import filecmp, os, statistics, subprocess, sys, time

work, runs, client, url = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
extra = sys.argv[5:]
log = os.path.join(work, "requests.log")

def requests_so_far():
    if not os.path.exists(log):
        return 0
    with open(log, "rb") as f:
        return sum(1 for line in f if line.startswith(b">>> REQUEST "))

def run(kind, k, store):
    out = os.path.join(work, "%s%d" % (kind, k))
    os.makedirs(out)
    env = dict(os.environ)
    env.pop("TORVE_ZIRK_CACHE", None)
    env.pop("TORVE_ZIRK_CACHE_DAYS", None)
    if store:
        env["TORVE_ZIRK_CACHE"] = store
    before = requests_so_far()
    start = time.monotonic()
    result = subprocess.run([client, "-url", url] + extra +
                            ["-hat3", out + "/hat3", "-sequences", out + "/zirk_sequences.fa",
                             "-alignments", out + "/zirk_alignments"],
                            cwd=out, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("%s run %d ended with status %d:\n%s" % (kind, k, result.returncode, result.stderr))
    return out, seconds, requests_so_far() - before

times = {"without store": [], "cold": [], "warm": []}
requests = {}
outputs = []
sizes = []
for k in range(runs):
    store = os.path.join(work, "store%d" % k)
    for kind, directory in (("without store", None), ("cold", store), ("warm", store)):
        out, seconds, count = run(kind.split()[0], k, directory)
        times[kind].append(seconds)
        requests[kind] = count
        outputs.append(out)
        print("  run %d %-14s %7.2f s  %5d requests" % (k + 1, kind, seconds, count))
    sizes.append(os.path.getsize(os.path.join(store, "zirk_answers.sqlite")))

print("Medians of %d runs:" % runs)
for kind, values in times.items():
    print("  %-14s %7.2f s  %5d requests" % (kind, statistics.median(values), requests[kind]))
print("Store on disk: %d bytes (%.1f MB)" % (sizes[0], sizes[0] / 1e6))
same = all(filecmp.cmp(outputs[0] + "/" + f, o + "/" + f, shallow=False)
           for o in outputs[1:] for f in ("hat3", "zirk_sequences.fa", "zirk_alignments"))
print("Output files identical in every run: %s" % ("yes" if same else "NO"))
sys.exit(0 if same else 1)
PY
