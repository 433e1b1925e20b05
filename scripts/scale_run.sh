#!/bin/sh
# SPDX-License-Identifier: MIT
# The scale scenario: generates a large synthetic dataset
# (tools/make_synthetic_dataset.py; by default 300 templates of 150 to 400
# residues, 150 domains, 11175 alignment records in two download chunks),
# serves it with zirk_standin on a free loopback port, and runs torve_client on
# it twice: single-threaded under `taskset -c 0`, then on every usable
# processor. For each run it prints the wall time of every phase (from the
# arrival times of the progress lines), the processor time the client spent in
# it (user + system, all threads; unlike the wall time it hardly moves when
# other programs share the processors) and the peak resident size reached by
# its end, the total and the peak resident size, then checks that both runs
# wrote identical files (by checksum: the first run's files are removed before
# the second starts) and gives their sizes. The stand-in is stopped
# whatever happens.
#
# Usage: scripts/scale_run.sh [BUILD_DIR] [generator options...]
#   BUILD_DIR defaults to ./build (built with the Release type); generator
#   options (--families, --chains, --ranges, --seed, --family-heavy) go to the
#   dataset generator. Two larger scenarios:
#     --families 40 --chains 5                 600 templates, 300 domains, few
#                                              structural alignments (sparse)
#     --families 1 --chains 255 --family-heavy 765 templates, 510 domains, all
#                                              129795 pairs aligned (13 chunks)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
client="$build/torve_client/torve_client"
standin="$build/standin/zirk_standin"
. "$root/scripts/standin_lib.sh"
require_programs "$build" "$client" "$standin"
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed." >&2; exit 1; }

work=$(mktemp -d)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Generating the dataset..."
python3 "$root/tools/make_synthetic_dataset.py" "$work/data" "$@"
echo "  $(wc -l <"$work/data/templates.txt") templates, $(wc -l <"$work/data/domains.jsonl") domains," \
  "$(wc -l <"$work/data/alignments.jsonl") alignment records ($(du -m "$work/data/alignments.jsonl" | cut -f1) MB," \
  "$(grep -c '^{"StatusCode":-1,' "$work/data/alignments.jsonl" || true) of them structural)"

start_standin "$standin" "$work/data" "$work/standin.log" 3600
port=$standin_port
url="http://127.0.0.1:$port/zirk/REST1.0/"
echo "Stand-in on $url"
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) usable processors"

# Runs the client (arguments: output directory, then the command prefix) and
# reports phases, total wall time and peak resident size.
timed_run() {
  out=$1
  shift
  mkdir -p "$out"
  python3 - "$out" "$@" "$client" -templates "$work/data/templates.txt" -url "$url" \
    -hat3 "$out/hat3" -sequences "$out/zirk_sequences.fa" -alignments "$out/zirk_alignments" <<'PY'
import os, subprocess, sys, time

out, command = sys.argv[1], sys.argv[2:]
start = time.monotonic()
proc = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
phases = []  # [name, first line time, peak resident size (kB) and processor time before it]
ticks = os.sysconf("SC_CLK_TCK")


def usage_now():
    """The child's peak resident size so far (VmHWM, kB) and processor time (s)."""
    peak = cpu = 0
    try:
        with open("/proc/%d/status" % proc.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        with open("/proc/%d/stat" % proc.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime, stime
    except (OSError, IndexError, ValueError):
        pass
    return peak, cpu


with open(os.path.join(out, "console.txt"), "w") as console:
    for line in proc.stdout:
        now = time.monotonic() - start
        console.write("%9.3f %s" % (now, line))
        text = line.rstrip("\n")
        name = text.split(" - [")[0] if " - [" in text else None
        if name and (not phases or phases[-1][0] != name):
            phases.append([name, now, *usage_now()])
        elif not name and text and phases and phases[-1][0] != "filtering, merging, hand-off" \
                and phases[-1][0].startswith("Combining domain"):
            phases.append(["filtering, merging, hand-off", now, *usage_now()])
_, status, usage = os.wait4(proc.pid, 0)
end = time.monotonic() - start
status = os.waitstatus_to_exitcode(status)
total_cpu = usage.ru_utime + usage.ru_stime
for k, (name, t, _, cpu) in enumerate(phases):
    following = phases[k + 1][1] if k + 1 < len(phases) else end
    peak = phases[k + 1][2] if k + 1 < len(phases) else usage.ru_maxrss
    cpu_end = phases[k + 1][3] if k + 1 < len(phases) else total_cpu
    print("    %-34s %8.2f s  (processor %7.2f s)  peak by its end %7.1f MB"
          % (name, following - t, cpu_end - cpu, peak / 1024.0))
print("    %-34s %8.2f s  (processor %7.2f s)" % ("total wall time", end, total_cpu))
print("    %-34s %8.1f MB" % ("peak resident size", usage.ru_maxrss / 1024.0))
print("    %-34s %8d" % ("exit status", status))
sys.exit(status)
PY
}

# Each run's files are reduced to checksums and removed before the next run:
# a previous run's gigabyte of dirty page cache, written back while the next
# run writes its own, made that run's writes cost several times the system
# time in our virtual machine, which read as the second processor's cost.
sums() {
  for f in hat3 zirk_sequences.fa zirk_alignments; do
    printf '%s %s\n' "$(cksum <"$1/$f")" "$f"
  done
}

status=0
echo "Run 1: single-threaded (taskset -c 0)"
timed_run "$work/one" taskset -c 0 || status=$?
sums "$work/one" >"$work/one.sums"
rm -f "$work/one/hat3" "$work/one/zirk_sequences.fa" "$work/one/zirk_alignments"
echo "Run 2: all processors ($(nproc))"
timed_run "$work/all" || status=$?
sums "$work/all" >"$work/all.sums"

same=yes
if ! cmp -s "$work/one.sums" "$work/all.sums"; then
  echo "DIFFERENT:" >&2
  diff "$work/one.sums" "$work/all.sums" >&2 || true
  same=no
fi
echo "Output files identical between the runs: $same ($(wc -l <"$work/all/hat3") restraint lines," \
  "$(grep -c '^>' "$work/all/zirk_sequences.fa") sequences)"
for f in hat3 zirk_alignments zirk_sequences.fa; do
  echo "  $f: $(du -m "$work/all/$f" | cut -f1) MB"
done
[ "$same" = yes ] || status=1
exit "$status"
