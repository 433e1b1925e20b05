#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Quick when everything is already there: apt is only called for what is missing.
set -eu
packages="cmake ninja-build g++ make pkg-config libcurl4-openssl-dev libsimdjson-dev libgtest-dev
libgmock-dev libbenchmark-dev libsqlite3-dev libcpp-httplib-dev libssw-dev libssl-dev zlib1g-dev libbrotli-dev
libparasail-dev openssl curl ca-certificates python3"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi
