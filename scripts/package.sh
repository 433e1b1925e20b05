#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages torve-client and zirk-standin from this tree,
# checks them and installs them:
#   scripts/package.sh [--no-install] [--autopkgtest] [--update-lists] [--out DIR]
# The build runs the everyday tests (DEB_BUILD_OPTIONS=nocheck leaves them out;
# parallel=N sets the jobs, all processors by default) in a copy of the tree
# in a scratch directory, so that the tree stays as it is; the packages, the
# .changes and .buildinfo files go to DIR (default out/packages). Then:
# - the files of each package must be exactly those of
#   tests/package_files/PACKAGE.txt (mode, owner, path), every program with its
#   manual page and every package with its copyright file; --update-lists
#   writes the lists from the packages instead;
# - lintian must report no error and no warning;
# - --autopkgtest runs the tests of debian/tests on the installed packages
#   (autopkgtest's null runner: on this machine, which it installs them on);
# - the packages are installed (dpkg -i), unless --no-install.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/out/packages"
install=true
autopkgtest=false
update_lists=false
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=false ;;
    --autopkgtest) autopkgtest=true ;;
    --update-lists) update_lists=true ;;
    --out) [ $# -ge 2 ] || { echo "$0: --out needs a directory" >&2; exit 2; }; out=$2; shift ;;
    *) echo "usage: $0 [--no-install] [--autopkgtest] [--update-lists] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
packages="torve-client zirk-standin"

"$root/scripts/setup.sh" package
sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/torve-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

# The tree as it is, without build directories and other ignored files.
src="$scratch/torve-client"
mkdir "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && tar --null -T - --ignore-failed-read -cf -) | tar -C "$src" -xf -
else
  (cd "$root" && tar --exclude='./build*' --exclude=./out -cf - .) | tar -C "$src" -xf -
fi

jobs=""
case " ${DEB_BUILD_OPTIONS:-} " in *" parallel="*) ;; *) jobs="-jauto" ;; esac
started=$(date +%s)
(cd "$src" && dpkg-buildpackage -us -uc -b --post-clean $jobs)
echo "Packages built in $(($(date +%s) - started)) s"

version=$(cd "$src" && dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
for p in $packages; do
  rm -f "$out/${p}_"* "$out/${p}-dbgsym_"*
done
rm -f "$out/torve-client_${version}_${arch}.changes" "$out/torve-client_${version}_${arch}.buildinfo"
mv "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$out"/
mv "$scratch"/*.ddeb "$out"/ 2>/dev/null || true
changes="$out/torve-client_${version}_${arch}.changes"
debs=""
for p in $packages; do debs="$debs $out/${p}_${version}_${arch}.deb"; done
ls -l $debs

# The files of each package: mode, owner and path.
contents() {
  dpkg-deb -c "$1" | awk '{ printf "%s %s", $1, $2; for (i = 6; i <= NF; i++) printf " %s", $i; print "" }'
}
status=0
for p in $packages; do
  deb="$out/${p}_${version}_${arch}.deb"
  list="$root/tests/package_files/$p.txt"
  if $update_lists; then
    contents "$deb" >"$list"
    echo "Wrote $list"
  elif ! contents "$deb" | diff -u "$list" - >"$scratch/diff"; then
    echo "$p: the package's files differ from tests/package_files/$p.txt" \
      "(scripts/package.sh --update-lists writes the list anew when the change is meant):" >&2
    cat "$scratch/diff" >&2
    status=1
  fi
  contents "$deb" >"$scratch/files"
  if ! grep -qx -- "-rw-r--r-- root/root ./usr/share/doc/$p/copyright" "$scratch/files"; then
    echo "$p: no /usr/share/doc/$p/copyright" >&2
    status=1
  fi
  for program in $(sed -n 's|^-rwxr-xr-x root/root \./usr/bin/||p' "$scratch/files"); do
    if ! grep -qx -- "-rw-r--r-- root/root ./usr/share/man/man1/$program.1.gz" "$scratch/files"; then
      echo "$p: /usr/bin/$program has no manual page /usr/share/man/man1/$program.1.gz" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] || exit 1
echo "Package files: as listed in tests/package_files/"

# Overridden tags are shown too (O:, with the override's reason); only errors
# and warnings that no override covers fail the check.
echo "lintian $changes"
if ! lintian --display-info --show-overrides --fail-on none "$changes" >"$scratch/lintian" 2>&1; then
  cat "$scratch/lintian" >&2
  echo "lintian failed" >&2
  exit 1
fi
cat "$scratch/lintian"
if grep -q '^[EW]: ' "$scratch/lintian"; then
  echo "lintian: errors or warnings above" >&2
  exit 1
fi
echo "lintian: no error, no warning"

if $autopkgtest; then
  $sudo autopkgtest --no-built-binaries $debs "$src/" -- null
fi

if $install; then
  $sudo dpkg -i $debs
  echo "Installed:$packages (try: man torve_client, man zirk_standin)"
fi
echo "Packages in $out"
