#!/usr/bin/env bash
# Builds the Debian packages libtarn-htable1 and libtarn-htable-dev (Release,
# installed under /usr) into build/deb/, with the reference pages in the -dev
# package. Installs missing build packages first. JOBS: parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh build docs
deps=(dpkg-dev file)  # dpkg-shlibdeps works out the runtime package's dependencies
for p in "${deps[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || {
    echo "make_deb.sh: needs ${deps[*]} (scripts/install_deps.sh test installs them)" >&2
    exit 1
  }
done
jobs=${JOBS:-$(nproc)}
dir=build/deb
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
cmake --build "$dir" --target docs >/dev/null
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log"; exit 1; }
ls "$dir"/*.deb
