#!/usr/bin/env bash
# Installs the Debian packages into this system and builds a program against
# them, as a user of the packages would; then removes them again. Run as root,
# on a machine where changing the installed packages is acceptable (the test
# suite itself never does: it unpacks the packages into a folder instead).
#
#   scripts/check_deb_install.sh          build, install, check, remove
#   KEEP=1 scripts/check_deb_install.sh   leave the packages installed
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "check_deb_install.sh: run as root (it installs packages)" >&2; exit 1; }
for p in libtarn-htable1 libtarn-htable-dev; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "check_deb_install.sh: $p is installed already; remove it first" >&2
    exit 1
  fi
done
./scripts/make_deb.sh >/dev/null
debs=("$PWD"/build/deb/libtarn-htable1_*.deb "$PWD"/build/deb/libtarn-htable-dev_*.deb)
work=$(mktemp -d)
remove() {
  cd / && rm -rf "$work"
  [ -n "${KEEP:-}" ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -q libtarn-htable-dev libtarn-htable1 >/dev/null
}
trap remove EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >/dev/null
echo "installed: $(dpkg-query -W -f='${Package} ${Version}, ' libtarn-htable1 libtarn-htable-dev)"
cp tests/consumer/CMakeLists.txt tests/consumer/*.c tests/consumer/*.cpp "$work"/
cd "$work"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror consumer_c.c -o by_pkgconfig $(pkg-config --cflags --libs TARN_htable)
./by_pkgconfig
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build >/dev/null
for exe in build/consumer_*; do "$exe"; done
echo "check_deb_install.sh: the packages install and programs build against them"
