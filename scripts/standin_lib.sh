# Shell functions shared by the scripts that run zirk_standin (sourced, not run).

# start_standin STANDIN DATA_DIR LOG EXIT_AFTER: starts the stand-in on a free
# loopback port in the background, sets standin_pid and standin_port, and
# returns non-zero (after printing the log) when it does not come up.
start_standin() {
  "$1" --data "$2" --port 0 --exit-after "$4" >"$3" 2>&1 &
  standin_pid=$!
  standin_port=""
  for _ in $(seq 1 400); do
    standin_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$3" | head -n 1)
    [ -n "$standin_port" ] && return 0
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "The stand-in service did not start:" >&2
  cat "$3" >&2
  return 1
}
