#!/usr/bin/env bash
# Builds the reference pages of the public headers with Doxygen: HTML in
# build/docs/docs/html (open index.html) and man pages in build/docs/docs/man/man3
# (man -l build/docs/docs/man/man3/TARN_htable_add.3, or MANPATH=build/docs/docs/man).
# Any Doxygen warning fails the build. Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh build docs
cmake -S . -B build/docs -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/docs --target docs
echo "reference pages: build/docs/docs/html/index.html and build/docs/docs/man/man3/"
