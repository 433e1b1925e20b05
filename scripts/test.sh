#!/bin/sh
# Installs what is missing, builds everything and runs the test suite
# (all tests but the slow ones that wait out the real 10-second retry pauses).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -LE slow -j2 "$@"
