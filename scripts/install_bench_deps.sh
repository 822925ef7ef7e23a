#!/usr/bin/env bash
# Installs the peer libraries that the benchmarks compare against, and gnuplot
# for the plots (Debian bookworm packages). Safe to run again: packages already
# present are left alone. As root it runs apt-get; otherwise it prints the
# command to run and exits with status 1 when something is missing.
set -euo pipefail
pkgs=(
  libboost-dev             # boost::lockfree::spsc_queue, boost::lockfree::queue
  libreaderwriterqueue-dev # moodycamel::ReaderWriterQueue
  libconcurrentqueue-dev   # moodycamel::BlockingConcurrentQueue
  libck-dev                # ck_ring
  libtbb-dev               # tbb::concurrent_hash_map, tbb::concurrent_bounded_queue
  libcuckoo-dev            # libcuckoo::cuckoohash_map
  libabsl-dev              # absl::flat_hash_map, absl::node_hash_map
  libglib2.0-dev           # GAsyncQueue
  pkg-config
  gnuplot-nox              # scripts/plot_bench.sh
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "benchmark peers already installed"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "benchmark peers missing: ${missing[*]}" >&2
  echo "install them with: sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
