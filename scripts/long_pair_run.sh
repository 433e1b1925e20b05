#!/bin/sh
# SPDX-License-Identifier: MIT
# One pair of two long chains through the whole client: two templates of
# LENGTH random residues (default 100000, fixed seed), one domain each over
# the whole chain, no domain alignments, served by zirk_standin on 127.0.0.1.
# Prints the client's peak resident size, processor and elapsed time, and a
# checksum of its alignment listing (the same for every aligner budget).
# Usage: scripts/long_pair_run.sh [BUILD_DIR] [LENGTH]   (default build 100000)
# TORVE_ALIGN_MEMORY_MB, when set, reaches the client.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
length=${2:-100000}
. "$root/scripts/standin_lib.sh"
client=$build/torve_client/torve_client
require_programs "$build" "$client" "$build/standin/zirk_standin"

work=$(mktemp -d)
standin_pid=""
trap 'kill "$standin_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/data" "$work/out"
python3 - "$work/data" "$length" <<'PY'
import random, sys

data, length = sys.argv[1], int(sys.argv[2])
random.seed(27)
with open(data + "/chains.jsonl", "w") as chains, open(data + "/domains.jsonl", "w") as domains, \
        open(data + "/templates.txt", "w") as templates:
    for c in (1, 2):
        name = "long%d" % c
        sequence = "".join(random.choice("ACDEFGHIKLMNPQRSTVWY") for _ in range(length))
        chains.write('{"StatusCode":-1,"PDBID":"%s","Sequence":"%s"}\n' % (name, sequence))
        domains.write('{"StatusCode":-1,"DomainID":"%sd","PDBID":"%s","ResidueNumbers":"1-%d"}\n'
                      % (name, name, length))
        templates.write("%s||1||%d\n" % (name, length))
open(data + "/alignments.jsonl", "w").close()
PY
start_standin "$build/standin/zirk_standin" "$work/data" "$work/standin.log" 3600

python3 - "$client" -templates "$work/data/templates.txt" \
  -url "http://127.0.0.1:$standin_port/zirk/REST1.0/" -hat3 "$work/out/hat3" \
  -sequences "$work/out/zirk_sequences.fa" -alignments "$work/out/zirk_alignments" <<'PY'
import hashlib, os, subprocess, sys, time

start = time.monotonic()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
elapsed = time.monotonic() - start
status = os.waitstatus_to_exitcode(status)
listing = sys.argv[sys.argv.index("-alignments") + 1]
digest = hashlib.md5(open(listing, "rb").read()).hexdigest() if status == 0 else "-"
print("status %d, peak resident size %d KB, processor %.1f s user + %.1f s system, "
      "elapsed %.1f s, listing md5 %s"
      % (status, usage.ru_maxrss, usage.ru_utime, usage.ru_stime, elapsed, digest))
sys.exit(status)
PY
