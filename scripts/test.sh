#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what is missing, builds everything and runs the test suite
# (all tests but the slow ones that wait out the real 10-second retry pauses).
# TORVE_CMAKE_ARGS, when set, adds options to the configuration (CI sets
# -DTORVE_WERROR=ON).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# shellcheck disable=SC2086 # TORVE_CMAKE_ARGS holds several options
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${TORVE_CMAKE_ARGS:-}
cmake --build "$root/build"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -LE slow -j2 "$@"
