#!/bin/sh
# SPDX-License-Identifier: MIT
# The workflow engines against the stand-in on the sample, split into one
# FASTA file per family: the Snakemake wrapper's own test, the workflow
# (workflow/Snakefile, two jobs at once sharing one answer store), and the
# two CWL descriptions (validated, then run with cwltool). Every output of
# the client must be byte for byte that of a run by hand on the same file,
# with a run record that says so (the same checksums and template fates);
# torve_coverage reads that record; a second, forced run of the workflow must
# send no request at all; and one family's answers, exported from the
# workflow's store through its record, must replay it offline byte for byte.
# Snakemake and cwltool come from Debian (installed through apt when
# missing); where one cannot be installed, its part is skipped with a message.
# Usage: scripts/workflow_check.sh [BUILD_DIR]   (default build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
. "$root/scripts/standin_lib.sh"
client=$build/torve_client/torve_client
coverage=$build/torve_coverage/torve_coverage
require_programs "$build" "$client" "$coverage" "$build/standin/zirk_standin"
PATH=$build/torve_client:$build/torve_coverage:$build/torve_store:$PATH
export PATH
# The runs' own settings only.
unset TORVE_ZIRK_CACHE TORVE_ZIRK_OFFLINE TORVE_THREADS

work=$(mktemp -d)
standin_pid=""
trap 'kill "$standin_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
fail() { echo "workflow check: $*" >&2; exit 1; }

# have TOOL PACKAGE: whether TOOL is there, installing PACKAGE through apt when not.
have() {
  command -v "$1" >/dev/null 2>&1 && return 0
  sudo=""
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null || return 1
    sudo="sudo -n"
  fi
  command -v apt-get >/dev/null 2>&1 || return 1
  echo "Installing $2 (apt-get) ..."
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$2" >"$work/apt-$2.log" 2>&1 ||
    { tail -n 5 "$work/apt-$2.log" >&2; return 1; }
  command -v "$1" >/dev/null 2>&1
}

start_standin "$build/standin/zirk_standin" "$root/examples/sample" "$work/standin.out" 1800 \
  --log "$work/requests.log"
url="http://127.0.0.1:$standin_port/zirk/REST1.0/"
requests() { grep -c '^>>> REQUEST' "$work/requests.log" || true; }

# One FASTA file per family (the second field of the sample's labels).
mkdir "$work/families"
python3 - "$root/examples/sample/queries.fa" "$work/families" <<'PY'
import sys
records = open(sys.argv[1]).read().split(">")[1:]
families = {}
for r in records:
    families.setdefault(r.split("|")[1], []).append(">" + r)
for family, rs in families.items():
    with open("%s/%s.fa" % (sys.argv[2], family), "w") as f:
        f.write("".join(rs))
PY
families=$(cd "$work/families" && ls | sed 's/\.fa$//')

# The reference: the client by hand on each family, in a folder of its own.
for family in $families; do
  mkdir -p "$work/hand/$family"
  (cd "$work/hand/$family" && timeout 300 torve_client -i "$work/families/$family.fa" -url "$url") \
    >"$work/hand/$family.log" 2>&1 || { cat "$work/hand/$family.log" >&2; fail "the client by hand on $family failed"; }
done
first=$(echo "$families" | head -n 1)

# same_as_by_hand DIR FAMILY: the client's three outputs in DIR are those of
# the run by hand, and so is what its run record says of them and of each
# template (the times, paths and requests are the run's own).
same_as_by_hand() {
  for file in hat3 zirk_sequences.fa zirk_alignments; do
    cmp -s "$1/$file" "$work/hand/$2/$file" || fail "$1/$file differs from the run by hand on $2"
  done
  python3 - "$1/hat3.run.json" "$work/hand/$2/hat3.run.json" <<'PY' ||
import json, sys
r, hand = (json.load(open(p)) for p in sys.argv[1:3])
assert r["record"] == "torve-run-record" and r["program"]["name"] == "torve_client"
for name in ("hat3", "sequences", "alignments"):
    assert r["outputs"][name]["sha256"] == hand["outputs"][name]["sha256"], name
assert r["input"]["sha256"] == hand["input"]["sha256"]
assert r["counts"] == hand["counts"]
assert r["templates"] == hand["templates"]
assert r["answers"] == hand["answers"]
PY
    fail "$1/hat3.run.json does not say what the run by hand's record says"
}

if have snakemake snakemake; then
  echo "Snakemake $(snakemake --version)"
  # The wrapper's own test, in a copy of the wrapper (its test names it as "..").
  mkdir "$work/wrappers"
  cp -r "$root/wrappers/torve_client" "$work/wrappers/"
  (cd "$work/wrappers/torve_client/test" &&
    timeout 600 snakemake --cores 1 -F --quiet --config "url=$url") >"$work/wrapper.log" 2>&1 ||
    { cat "$work/wrapper.log" >&2; fail "the wrapper's test failed"; }
  test -s "$work/wrappers/torve_client/test/out/hat3" || fail "the wrapper's test wrote no hat3"
  echo "Snakemake wrapper test: OK"

  # The workflow: two jobs at once, one answer store (out/answer_store).
  out="$work/out"
  run_workflow() {
    timeout 900 snakemake -s "$root/workflow/Snakefile" --directory "$work/wf" --cores 2 --quiet "$@" \
      --config "families=$work/families" "out=$out" "url=$url" \
      >"$work/workflow.log" 2>&1 || { cat "$work/workflow.log" >&2; fail "the workflow failed"; }
  }
  run_workflow
  for family in $families; do
    same_as_by_hand "$out/$family" "$family"
    for file in coverage.tsv coverage.html torve_client.log; do
      test -s "$out/$family/$file" || fail "the workflow wrote no $family/$file"
    done
    grep -q "href=\"$family/coverage.html\"" "$out/index.html" || fail "index.html has no link to $family"
    # The companion read the run's record (its settings are on the page).
    grep -q "had these settings" "$out/$family/coverage.html" ||
      fail "torve_coverage did not read the run record of $family"
  done
  grep -q "guided by structural restraints" "$out/index.html" || fail "index.html has no totals"
  test -s "$out/answer_store/zirk_answers.sqlite" || fail "the jobs kept no answers"
  # Every answer is in the shared store now: a forced rerun sends nothing and
  # writes the same files.
  before=$(requests)
  cp -r "$out" "$work/first"
  run_workflow -F
  [ "$(requests)" = "$before" ] || fail "the rerun of the workflow sent $(($(requests) - before)) requests"
  for family in $families; do same_as_by_hand "$out/$family" "$family"; done
  echo "Snakemake workflow: $(echo "$families" | wc -l) families, outputs as by hand, rerun from the store: OK"

  # One family's answers exported from the shared store through its record,
  # then replayed offline in a fresh folder: the same bytes, nothing sent.
  before=$(requests)
  torve_store export "$out/$first/hat3.run.json" "$work/exported" --store "$out/answer_store" \
    >"$work/export.log" 2>&1 || { cat "$work/export.log" >&2; fail "torve_store export failed"; }
  mkdir "$work/replay"
  (cd "$work/replay" && TORVE_ZIRK_CACHE="$work/exported" TORVE_ZIRK_OFFLINE=1 timeout 300 \
    torve_client -i "$work/families/$first.fa" -url "$url") >"$work/replay.log" 2>&1 ||
    { cat "$work/replay.log" >&2; fail "the offline replay of $first failed"; }
  same_as_by_hand "$work/replay" "$first"
  [ "$(requests)" = "$before" ] || fail "the offline replay sent requests"
  echo "Export of $first through its run record and offline replay: OK"
else
  echo "Skipped the Snakemake checks: snakemake is not installed and cannot be installed here."
fi

if have cwltool cwltool; then
  echo "cwltool $(cwltool --version | sed 's/.* //')"
  cwl="$root/cwl"
  for description in "$cwl/torve_client.cwl" "$cwl/torve_coverage.cwl"; do
    cwltool --validate "$description" >"$work/validate.log" 2>&1 ||
      { cat "$work/validate.log" >&2; fail "$description is not valid CWL"; }
  done
  timeout 600 cwltool --quiet --outdir "$work/cwl-client" "$cwl/torve_client.cwl" \
    --input "$work/families/$first.fa" --url "$url" >"$work/cwl-client.json" 2>"$work/cwl.log" ||
    { cat "$work/cwl.log" >&2; fail "cwltool on torve_client.cwl failed"; }
  same_as_by_hand "$work/cwl-client" "$first"
  # The record goes along with the restraint file (a secondary file), so the
  # companion reads it there.
  timeout 600 cwltool --quiet --outdir "$work/cwl-coverage" "$cwl/torve_coverage.cwl" \
    --input "$work/families/$first.fa" --sequences "$work/cwl-client/zirk_sequences.fa" \
    --hat3 "$work/cwl-client/hat3" --alignments "$work/cwl-client/zirk_alignments" \
    >"$work/cwl-coverage.json" 2>"$work/cwl.log" ||
    { cat "$work/cwl.log" >&2; fail "cwltool on torve_coverage.cwl failed"; }
  (cd "$work/hand/$first" && torve_coverage -i "$work/families/$first.fa" >/dev/null 2>&1)
  cmp -s "$work/cwl-coverage/coverage.tsv" "$work/hand/$first/coverage.tsv" ||
    fail "coverage.tsv through CWL differs from torve_coverage by hand"
  grep -q "had these settings" "$work/cwl-coverage/coverage.html" ||
    fail "torve_coverage through CWL did not read the run record"
  echo "CWL: both descriptions valid, runs as by hand: OK"
else
  echo "Skipped the CWL checks: cwltool is not installed and cannot be installed here."
fi
