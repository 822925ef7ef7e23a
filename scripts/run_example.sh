#!/usr/bin/env bash
# Builds the library (Release, build/release) and runs the example program.
# Installs the build packages first when they are missing (see install_deps.sh).
# JOBS sets the number of parallel build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh build
jobs=${JOBS:-$(nproc)}
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
./build/release/examples/example
