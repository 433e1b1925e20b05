#!/bin/sh
# SPDX-License-Identifier: MIT
# The arm64 build, checked on an x86-64 Debian machine:
#  1. installs the cross compiler, qemu-user-static and the arm64 libraries
#     beside the native ones (scripts/setup.sh arm64);
#  2. cross-builds the client, the tests and the benchmarks into build-arm64
#     (cmake/aarch64-linux-gnu.cmake), warnings as errors;
#  3. runs the everyday tests under qemu-aarch64-static, against the stand-in
#     of the native build (all but the two HTTPS cases, see below);
#  4. runs the arm64 client and the native one on the sample and on
#     TORVE_ARM64_SCENARIOS (default 20) random synthetic scenarios and
#     compares their standard output and output files byte for byte.
# Usage: scripts/arm64_check.sh [NATIVE_BUILD_DIR]  (default build; the native
# torve_client and zirk_standin must be built there, as scripts/test.sh does).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-$root/build}
native=$(cd "$native" && pwd)
scenarios=${TORVE_ARM64_SCENARIOS:-20}
. "$root/scripts/standin_lib.sh"
require_programs "$native" "$native/torve_client/torve_client" "$native/standin/zirk_standin"
native_client=$native/torve_client/torve_client
standin=$native/standin/zirk_standin

"$root/scripts/setup.sh" arm64

cross="$root/build-arm64"
cmake -S "$root" -B "$cross" -G Ninja --toolchain "$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTORVE_WERROR=ON -DTORVE_STANDIN_PROGRAM="$standin"
cmake --build "$cross"
# Left out: the two HTTPS cases. Under emulation a TLS handshake takes
# seconds of processor time, as long as the client's limit on an attempt in
# those tests, so their outcome would depend on how busy the machine is; the
# TLS work is libcurl's and OpenSSL's, the same code on both processors.
ctest --test-dir "$cross" --output-on-failure --no-tests=error -LE slow -j2 \
  -E '^(HttpQuery\.HttpsWithTheTestsOwnCertificate|FailureCauses\.UntrustedCertificateSchemeAndCredentials)$'

work=$(mktemp -d)
standin_pid=""
trap 'kill "$standin_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# compare NAME DATA_DIR CLIENT_OPTION...: both clients against one stand-in on
# DATA_DIR; their standard output and the three files must be the same.
compare() {
  name=$1 data=$2
  shift 2
  # An empty log: the new stand-in's port must not be read from the last one's.
  : >"$work/standin.log"
  start_standin "$standin" "$data" "$work/standin.log" 600
  url="http://127.0.0.1:$standin_port/zirk/REST1.0/"
  for side in native arm64; do
    mkdir -p "$work/$side"
    if [ "$side" = native ]; then set -- "$native_client" "$@"; else
      set -- qemu-aarch64-static "$cross/torve_client/torve_client" "$@"
    fi
    if ! (cd "$work/$side" && "$@" -url "$url" >stdout 2>stderr); then
      echo "The $side client failed ($name):" >&2
      cat "$work/$side/stderr" >&2
      exit 1
    fi
    # Back to the options alone.
    if [ "$side" = native ]; then shift; else shift 2; fi
  done
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  for f in stdout hat3 zirk_sequences.fa zirk_alignments; do
    if ! cmp "$work/native/$f" "$work/arm64/$f"; then
      echo "arm64 and native runs differ in $f ($name: $*)" >&2
      exit 1
    fi
  done
  echo "arm64 run $name: $(wc -l <"$work/arm64/hat3") restraint lines, same as native"
  rm -rf "$work/native" "$work/arm64"
}

compare sample "$root/examples/sample" -i "$root/examples/sample/queries.fa"
# Scenarios of 24 templates of 150 to 400 residues (276 pairs), with the
# restraint options varied.
k=1
while [ "$k" -le "$scenarios" ]; do
  data="$work/scenario"
  python3 "$root/tools/make_synthetic_dataset.py" "$data" --families 3 --chains 4 --ranges 2 \
    --seed "$k" >/dev/null
  case $((k % 4)) in
    0) options="" ;;
    1) options="-lookaround 2 -threshold 3" ;;
    2) options="-alpha 0.3 -scale 1.7 -length 3" ;;
    3) options="-structure-only -filter 60 -slice=false" ;;
  esac
  # shellcheck disable=SC2086 # options holds several words
  compare "scenario $k" "$data" -templates "$data/templates.txt" $options
  rm -rf "$data"
  k=$((k + 1))
done
echo "arm64 build: tests under emulation and whole runs byte-identical to native: OK"
