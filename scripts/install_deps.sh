#!/usr/bin/env bash
# Makes sure that the Debian packages needed to build, test or document the
# library are installed (Debian 12 names). Run as root, it installs the missing
# ones with apt-get; run as another user, it prints the one command that would
# and fails. Packages already present are left alone.
#
#   scripts/install_deps.sh [build] [test] [docs] [fuzz]     (default: build)
#
#   build  g++ 12, CMake 3.25, make, pkg-config
#   test   GoogleTest and GoogleMock 1.12, Doxygen 1.9, dpkg-dev and file (for the
#          Debian packages that the tests build)
#   docs   Doxygen 1.9
#   fuzz   clang 14 with its runtime libraries (libFuzzer), for scripts/fuzz.sh
set -euo pipefail
declare -A sets=(
  [build]="g++ cmake make pkg-config"
  [test]="libgtest-dev libgmock-dev doxygen dpkg-dev file"
  [docs]="doxygen"
  [fuzz]="clang-14 libclang-rt-14-dev"
)
[ $# -gt 0 ] || set -- build
wanted=()
for s in "$@"; do
  [ -n "${sets[$s]:-}" ] || { echo "install_deps.sh: unknown set '$s' (build, test, docs, fuzz)" >&2; exit 2; }
  # shellcheck disable=SC2206
  wanted+=(${sets[$s]})
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

command="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}. Install them with:" >&2
  echo "  sudo sh -c '$command'" >&2
  exit 1
fi
echo "installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
