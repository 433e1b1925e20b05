#!/bin/sh
# SPDX-License-Identifier: MIT
# The workflow (workflow/Snakefile) over FAMILIES synthetic families (default
# 200) on two processors, against the stand-in at --latency MS (default 20):
# prints the wall time, the answer store's share of the answers the runs used,
# and the processor use of the busiest minute (the workflow's whole process
# tree, sampled every second: processors busy out of 2). Then replays one
# family offline (TORVE_ZIRK_OFFLINE=1): from a folder that torve_store
# exported through the family's run record; prints its time and the sha256 of its three
# outputs, which must equal the workflow's. Between the two, the workflow
# runs once more, forced, with every answer in its store.
# Each family: 4 chains of one ancestor (150 to 400 residues, one or two
# domains), their domain alignments within the family, and 3 queries mutated
# from the family's chains. The workflow runs under taskset -c 0,1, the
# stand-in on the other processors when there are any.
# Usage: scripts/workflow_bench.sh [BUILD_DIR] [FAMILIES] [LATENCY_MS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
families=${2:-200}
latency=${3:-20}
. "$root/scripts/standin_lib.sh"
require_programs "$build" "$build/torve_client/torve_client" "$build/torve_coverage/torve_coverage" \
  "$build/torve_store/torve_store" "$build/standin/zirk_standin"
command -v snakemake >/dev/null || { echo "snakemake is not installed (apt-get install snakemake)" >&2; exit 1; }
PATH=$build/torve_client:$build/torve_coverage:$build/torve_store:$PATH
export PATH
unset TORVE_ZIRK_CACHE TORVE_ZIRK_OFFLINE TORVE_THREADS

work=$(mktemp -d)
standin_pid=""
sampler_pid=""
trap 'kill "$standin_pid" "$sampler_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

python3 - "$root/tools/make_synthetic_dataset.py" "$work" "$families" <<'PY'
import json, os, random, runpy, sys, types
# The dataset maker's functions, loaded from its file (tools/ is no package).
s = types.SimpleNamespace(**runpy.run_path(sys.argv[1]))
work, count = sys.argv[2], int(sys.argv[3])
rng = random.Random(7)
os.makedirs(work + "/data")
os.makedirs(work + "/families")
with open(work + "/data/chains.jsonl", "w") as chains, \
        open(work + "/data/domains.jsonl", "w") as domains, \
        open(work + "/data/alignments.jsonl", "w") as alignments:
    for f in range(count):
        length = rng.randint(150, 400)
        ancestor = "".join(rng.choice(s.AMINO) for _ in range(length))
        split = rng.randint(length // 3, 2 * length // 3) if f % 2 == 0 else None
        family_domains, queries = [], []
        for c in range(4):
            pdb = "f%03d%s" % (f, s.chain_letters(c))
            seq = s.mutate(rng, ancestor, 0.3)
            chains.write(s.dumps({"StatusCode": -1, "PDBID": pdb, "Sequence": seq,
                                  "Length": len(seq)}) + "\n")
            bounds = [(1, split), (split + 1, length)] if split else [(1, length)]
            for k, (a, b) in enumerate(bounds):
                d = {"StatusCode": -1, "DomainID": "%s%02d" % (pdb, k + 1), "PDBID": pdb,
                     "Sequence": seq[a - 1:b], "ResidueNumbers": "%d-%d" % (a, b)}
                domains.write(s.dumps(d) + "\n")
                family_domains.append((d, k))
            if c < 3:
                queries.append(">q%03d_%d\n%s\n" % (f, c, s.mutate(rng, seq, 0.15)))
        for x in range(len(family_domains)):
            for y in range(x + 1, len(family_domains)):
                (d1, k1), (d2, k2) = family_domains[x], family_domains[y]
                alignments.write(s.alignment_line(rng, d1, d2, k1 == k2))
        with open("%s/families/family%03d.fa" % (work, f), "w") as out:
            out.write("".join(queries))
PY

processors=$(nproc)
standin_cpus=""
if [ "$processors" -gt 2 ]; then standin_cpus="taskset -c 2-$((processors - 1))"; fi
start_standin "$build/standin/zirk_standin" "$work/data" "$work/standin.out" 7200 \
  --latency "$latency" --log "$work/requests.log"
if [ -n "$standin_cpus" ]; then taskset -pc "2-$((processors - 1))" "$standin_pid" >/dev/null; fi
url="http://127.0.0.1:$standin_port/zirk/REST1.0/"
# One family by hand first, without a store: the reference of its outputs.
# Its requests are not counted below.
mkdir "$work/hand"
(cd "$work/hand" && torve_client -i "$work/families/family000.fa" -url "$url" >/dev/null 2>&1)
probe_requests=$(grep -c '^>>> REQUEST' "$work/requests.log" || true)

# tree_cpu PID: processor seconds of PID and all its descendants so far (their
# own time while they live, and that of reaped children through cutime).
tree_cpu() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
parent, times = {}, {}
for p in os.listdir("/proc"):
    if not p.isdigit():
        continue
    try:
        text = open("/proc/%s/stat" % p).read()
    except OSError:
        continue
    fields = text[text.rindex(")") + 2:].split()
    parent[int(p)] = int(fields[1])
    times[int(p)] = sum(int(v) for v in fields[11:15])
if root not in times:
    sys.exit()  # ended: no sample
total = 0
for p in times:
    q = p
    while q in parent and q != root and q > 1:
        q = parent[q]
    if q == root:
        total += times[p]
print(total / os.sysconf("SC_CLK_TCK"))
PY
}

start=$(date +%s.%N)
taskset -c 0,1 snakemake -s "$root/workflow/Snakefile" --directory "$work/wf" --cores 2 --quiet \
  --config "families=$work/families" "out=$work/out" "url=$url" \
  >"$work/workflow.log" 2>&1 &
workflow_pid=$!
(
  while kill -0 "$workflow_pid" 2>/dev/null; do
    echo "$(date +%s.%N) $(tree_cpu "$workflow_pid")"
    sleep 1
  done
) >"$work/cpu.txt" &
sampler_pid=$!
status=0
wait "$workflow_pid" || status=$?
end=$(date +%s.%N)
wait "$sampler_pid" 2>/dev/null || true
if [ "$status" -ne 0 ]; then cat "$work/workflow.log" >&2; exit 1; fi

python3 - "$work" "$start" "$end" "$families" "$probe_requests" <<'PY'
import glob, os, re, sys
work, start, end, families = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
skip = int(sys.argv[5])
print("workflow of %d families on 2 processors: %.1f s wall" % (families, end - start))
pairs_store = pairs_down = 0
chains_used = 0
for log in glob.glob(work + "/out/*/torve_client.log"):
    m = re.search(r"alignments of (\d+) domain pairs came from the answer store, (\d+) were", open(log).read())
    if m:
        pairs_store += int(m.group(1)); pairs_down += int(m.group(2))
for listing in glob.glob(work + "/out/*/zirk_alignments"):
    chains = set()
    for line in open(listing):
        if line.startswith("Query "):
            q, t = line.split()[1], line.split()[3]
            if q == t:
                chains.add(q.split("||")[0])
    chains_used += len(chains)
sent = {"search": 0, "domains": 0, "chains": 0, "alignments": 0}
seen = 0
for line in open(work + "/requests.log", errors="replace"):
    if line.startswith(">>> REQUEST"):
        seen += 1
    if line.startswith("TARGET ") and seen > skip:
        path = line.split()[1].split("?")[0].rsplit("/", 1)[-1]
        key = {"chain_search_sequence": "search", "domains": "domains", "chains": "chains",
               "domain_alignments": "alignments"}.get(path)
        if key:
            sent[key] += 1
used = families + 2 * chains_used + pairs_store + pairs_down
from_store = (chains_used - sent["domains"]) + (chains_used - sent["chains"]) + pairs_store
print("answers used: %d (%d searches, %d domain and %d chain answers, %d domain pairs)"
      % (used, families, chains_used, chains_used, pairs_store + pairs_down))
print("from the answer store: %d (%.1f%%): %d domain answers, %d chain answers, %d domain pairs"
      % (from_store, 100.0 * from_store / used, chains_used - sent["domains"],
         chains_used - sent["chains"], pairs_store))
print("requests sent: %d searches, %d domain, %d chain, %d alignment requests"
      % (sent["search"], sent["domains"], sent["chains"], sent["alignments"]))
samples = [tuple(map(float, l.split())) for l in open(work + "/cpu.txt") if len(l.split()) == 2]
samples = [x for i, x in enumerate(samples) if i == 0 or x[1] >= samples[i - 1][1]]
best = 0.0
for i, (t0, c0) in enumerate(samples):
    for t1, c1 in samples[i + 1:]:
        if t1 - t0 >= 60 or (t1, c1) == samples[-1]:
            if t1 > t0:
                best = max(best, (c1 - c0) / (t1 - t0))
            if t1 - t0 >= 60:
                break
span = "the busiest minute" if samples and samples[-1][0] - samples[0][0] >= 60 else "the whole run"
print("processor use in %s: %.2f of 2 processors (%.0f%%); %.0f processor-seconds in all"
      % (span, best, 50.0 * best, samples[-1][1] if samples else 0))
print("load average of the machine at the end: %s" % open("/proc/loadavg").read().split()[0])
PY

# The same workflow again, forced: every answer now comes from the shared store.
before=$(grep -c '^>>> REQUEST' "$work/requests.log" || true)
start=$(date +%s.%N)
python3 - "$work/rerun_cpu.txt" taskset -c 0,1 snakemake -s "$root/workflow/Snakefile" \
  --directory "$work/wf" --cores 2 --quiet -F \
  --config "families=$work/families" "out=$work/out" "url=$url" \
  >"$work/rerun.log" 2>&1 <<'PY' || { cat "$work/rerun.log" >&2; exit 1; }
import resource, subprocess, sys
status = subprocess.call(sys.argv[2:])
used = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write("%.0f\n" % (used.ru_utime + used.ru_stime))
sys.exit(status)
PY
end=$(date +%s.%N)
after=$(grep -c '^>>> REQUEST' "$work/requests.log" || true)
echo "forced rerun, every answer in the store: $(python3 -c "print('%.1f' % ($end - $start))") s wall, $(cat "$work/rerun_cpu.txt") processor-seconds, $((after - before)) requests sent"

# One family replayed offline.
family=family000
out=$work/out/$family
mkdir -p "$work/replay"
TORVE_ZIRK_CACHE="$work/out/answer_store" torve_store export "$out/hat3.run.json" "$work/exported" >/dev/null
store="$work/exported"
from="an exported folder ($(du -sk "$store" | cut -f1) kB)"
kill "$standin_pid"
start=$(date +%s.%N)
(cd "$work/replay" && TORVE_ZIRK_CACHE="$store" TORVE_ZIRK_OFFLINE=1 torve_client \
  -i "$work/families/$family.fa" -url "$url" >/dev/null 2>"$work/replay.err") ||
  { cat "$work/replay.err" >&2; exit 1; }
end=$(date +%s.%N)
echo "offline replay of $family from $from: $(python3 -c "print('%.2f' % ($end - $start))") s wall"
for file in hat3 zirk_sequences.fa zirk_alignments; do
  cmp -s "$work/replay/$file" "$out/$file" || { echo "replayed $file differs from the workflow's" >&2; exit 1; }
  cmp -s "$work/hand/$file" "$out/$file" || { echo "the workflow's $file differs from the run by hand" >&2; exit 1; }
  sha256sum "$work/replay/$file" | sed "s|$work/replay/||"
done
echo "the replay's three outputs are byte for byte the workflow's and those of a run by hand"
