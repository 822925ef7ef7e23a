#!/usr/bin/env bash
# Builds the reference pages of the public headers with Doxygen: HTML in
# build/release/docs/html (open index.html) and man pages in
# build/release/docs/man/man3 (MANPATH=build/release/docs/man man TARN_htable_add).
# Any Doxygen warning fails the build. Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh build docs
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target docs
echo "reference pages: build/release/docs/html/index.html and build/release/docs/man/man3/"
