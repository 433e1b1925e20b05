#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a C++ file of the tree is not as clang-format (.clang-format)
# lays it out, or has a line wider than its column limit (clang-format leaves
# long string literals as they are); `scripts/format_check.sh --fix` formats
# them in place (long lines are left to mend by hand).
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
limit=$(sed -n 's/^ColumnLimit: *//p' .clang-format)
# shellcheck disable=SC2086 # one word per file
wide=$(awk -v limit="$limit" 'length($0) > limit { print FILENAME ":" FNR ": " length($0) " columns" }' $files)
if [ -n "$wide" ]; then
  echo "$wide"
  echo "Formatting: lines wider than $limit columns" >&2
  exit 1
fi
echo "Formatting: every C++ file is as clang-format lays it out, no line over $limit columns"
