#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and the demo need
# (Chromium for the test that looks at torve_coverage's page in a real browser,
# poppler-utils for the one that reads its print preview, nghttp2-proxy for the
# HTTP/2 server in front of the stand-in).
# Quick when everything is already there: apt is only called for what is missing.
#
# `scripts/setup.sh arm64` also installs what the arm64 cross build needs
# (cmake/aarch64-linux-gnu.cmake): Debian's cross compiler, qemu-user-static and
# the arm64 libraries beside the native ones. simdjson's arm64 development
# package would remove the native one, so its files are unpacked into
# /opt/torve-arm64/simdjson instead (TORVE_ARM64_SIMDJSON names another place).
#
# `scripts/setup.sh package` also installs what building and checking the
# Debian packages needs (dpkg-buildpackage, debhelper, lintian, autopkgtest);
# the build dependencies in debian/control are the packages below.
#
# Packages are checked by name and architecture: once a second architecture is
# added, a package of the other one must not pass for the one the build needs.
set -eu
native=$(dpkg --print-architecture)
packages="cmake ninja-build g++ make pkg-config libcurl4-openssl-dev libsimdjson-dev libgtest-dev
libgmock-dev libbenchmark-dev libsqlite3-dev libcpp-httplib-dev libssw-dev libssl-dev zlib1g-dev libbrotli-dev
libparasail-dev openssl curl ca-certificates python3 tmux chromium poppler-utils clang-format
nghttp2-proxy"
arm64_packages="g++-aarch64-linux-gnu qemu-user-static libcurl4-openssl-dev:arm64 libsqlite3-dev:arm64
zlib1g-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
libsimdjson14:arm64 libssw-dev:arm64"
package_packages="dpkg-dev debhelper lintian autopkgtest man-db"
simdjson_dir=${TORVE_ARM64_SIMDJSON:-/opt/torve-arm64/simdjson}

arm64=false
package=false
case "${1:-}" in
  "") ;;
  arm64) arm64=true ;;
  package) package=true ;;
  *) echo "usage: $0 [arm64 | package]" >&2; exit 2 ;;
esac

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

# Whether package name[:arch] is installed for that architecture (the native
# one when none is given); packages for all architectures count for any.
installed() {
  name=${1%%:*}
  arch=$native
  case "$1" in *:*) arch=${1#*:} ;; esac
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -Eq "^install ok installed ($arch|all)\$"
}

wanted=$packages
if $package; then wanted="$wanted $package_packages"; fi
if $arm64; then
  wanted="$wanted $arm64_packages"
  if [ "$native" != arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
fi
missing=""
for p in $wanted; do
  if ! installed "$p"; then
    # A name without an architecture means the native package.
    case "$p" in *:*) missing="$missing $p" ;; *) missing="$missing $p:$native" ;; esac
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi

if $arm64; then
  # The development files of the installed arm64 runtime, version for version;
  # the library itself is linked from its multiarch directory.
  version=$(dpkg-query -W -f='${Version}' libsimdjson14:arm64)
  if [ "$(cat "$simdjson_dir/version" 2>/dev/null || true)" != "$version" ]; then
    echo "Unpacking libsimdjson-dev:arm64 $version into $simdjson_dir"
    work=$(mktemp -d)
    chmod 755 "$work"  # apt-get download writes as its own user
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && apt-get download "libsimdjson-dev:arm64=$version")
    $sudo rm -rf "$simdjson_dir"
    $sudo mkdir -p "$simdjson_dir"
    $sudo dpkg-deb -x "$work"/libsimdjson-dev_*_arm64.deb "$simdjson_dir"
    for f in $(dpkg-query -L libsimdjson14:arm64 | grep '/libsimdjson\.so'); do
      $sudo ln -sf "$f" "$simdjson_dir$f"
    done
    echo "$version" | $sudo tee "$simdjson_dir/version" >/dev/null
  fi
fi

# The native build needs the native packages: say so if anything took them away.
for p in $packages; do
  if ! installed "$p"; then
    echo "$0: $p ($native) is not installed" >&2
    exit 1
  fi
done
