#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a C++ file of the tree is not as clang-format (.clang-format)
# lays it out; `scripts/format_check.sh --fix` formats them in place.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cc' '*.h')
if [ "${1:-}" = --fix ]; then
  # shellcheck disable=SC2086 # one word per file
  clang-format -i $files
  exit 0
fi
# shellcheck disable=SC2086 # one word per file
clang-format --dry-run --Werror $files
echo "Formatting: every C++ file is as clang-format lays it out"
