# SPDX-License-Identifier: MIT
# Shell functions shared by the scripts that run zirk_standin (sourced, not run).

# require_programs BUILD_DIR PROGRAM...: exits with status 1, saying to build
# first, when a program is not there.
require_programs() {
  required_build=$1
  shift
  for program in "$@"; do
    if [ ! -x "$program" ]; then
      echo "Missing $program: build first (cmake --build $required_build)." >&2
      exit 1
    fi
  done
}

# start_standin STANDIN DATA_DIR LOG EXIT_AFTER [OPTION...]: starts the stand-in
# on a free loopback port in the background, with any further options given,
# sets standin_pid and standin_port, and returns non-zero (after printing the
# log) when it does not come up.
start_standin() {
  standin_program=$1 standin_data=$2 standin_output=$3 standin_exit_after=$4
  shift 4
  "$standin_program" --data "$standin_data" --port 0 --exit-after "$standin_exit_after" "$@" \
    >"$standin_output" 2>&1 &
  standin_pid=$!
  standin_port=""
  for _ in $(seq 1 400); do
    standin_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$standin_output" | head -n 1)
    [ -n "$standin_port" ] && return 0
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "The stand-in service did not start:" >&2
  cat "$standin_output" >&2
  return 1
}
