#!/usr/bin/env bash
# Installs the peer libraries that the benchmarks compare against (Debian bookworm
# packages). Safe to run again: packages already present are left alone.
set -euo pipefail
pkgs=(libboost-dev libreaderwriterqueue-dev libck-dev libtbb-dev libconcurrentqueue-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "benchmark peers already installed"
  exit 0
fi
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
