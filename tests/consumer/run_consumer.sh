#!/usr/bin/env bash
# Builds and runs the programs of this folder as a library user would: against
# an installed copy of the library only, in a folder outside the source tree.
#
#   run_consumer.sh STEP BUILD_DIR ROOT
#
# STEP is one of
#   install            cmake --install BUILD_DIR into ROOT/prefix (ROOT is made anew)
#   pkgconfig-shared   each program compiled by hand with pkg-config TARN_htable
#   pkgconfig-static   the same with pkg-config --static TARN_htable-static
#   cmake-shared       a CMake project using find_package(TARN_htable 1.0), TARN_htable::TARN_htable
#   cmake-static       the same with TARN_htable::TARN_htable_static
#   deb                cpack's Debian packages: names, dependencies and contents checked,
#                      unpacked into ROOT/debroot (the system is not touched) and the
#                      programs built against the unpacked tree, by pkg-config and CMake
#   cleanup            removes ROOT
# CC and CXX name the compilers (default cc and c++), CMAKE and CPACK the CMake
# tools (default cmake and cpack).
set -euo pipefail
step=$1 build=$(cd "$2" && pwd) root=$3
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc} cxx=${CXX:-c++} cmake=${CMAKE:-cmake} cpack=${CPACK:-cpack}
strict=(-Wall -Wextra -Wpedantic -Werror)

fail() { echo "FAILED: $*" >&2; exit 1; }

# A fresh copy of the programs, so that nothing is built inside the source tree.
copy_sources() {
  local dest=$1
  rm -rf "$dest" && mkdir -p "$dest"
  cp "$here"/CMakeLists.txt "$dest"/
  cp "$here"/*.c "$here"/*.cpp "$dest"/ 2>/dev/null || true
}

# Checks how a program is linked: shared needs libTARN_htable.so.1 at run time,
# static must not.
check_linkage() {
  local exe=$1 link=$2 needed
  needed=$(readelf -d "$exe" | grep NEEDED || true)
  if [ "$link" = static ]; then
    if grep -q libTARN_htable <<<"$needed"; then fail "$exe needs the shared library"; fi
  else
    grep -q 'libTARN_htable\.so\.1' <<<"$needed" || fail "$exe does not need libTARN_htable.so.1"
  fi
}

run_program() {
  local exe=$1 link=$2
  check_linkage "$exe" "$link"
  "$exe" || fail "$(basename "$exe") exited with status $?"
}

# Builds every program with the compiler and the flags pkg-config gives.
by_pkgconfig() {
  local pcdir=$1 link=$2 out=$3 flags src name
  copy_sources "$out"
  if [ "$link" = static ]; then
    flags=$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --static --cflags --libs TARN_htable-static)
  else
    flags=$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs TARN_htable)
  fi
  echo "pkg-config ($link): $flags"
  for src in "$out"/*.c "$out"/*.cpp; do
    [ -e "$src" ] || continue
    name=${src%.*}
    # shellcheck disable=SC2086
    case $src in
      *.c) "$cc" -std=c99 "${strict[@]}" "$src" -o "$name" $flags ;;
      *.cpp) "$cxx" -std=c++17 "${strict[@]}" "$src" -o "$name" $flags ;;
    esac
    LD_LIBRARY_PATH=$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --variable=libdir TARN_htable) run_program "$name" "$link"
  done
}

# Configures and builds the consumer project with find_package, then runs its programs.
by_cmake() {
  local prefix=$1 link=$2 out=$3 found exe
  copy_sources "$out/src"
  "$cmake" -S "$out/src" -B "$out/build" -DCMAKE_PREFIX_PATH="$prefix" -DTARN_CONSUMER_LINK="$link" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >/dev/null
  found=$(sed -n 's/^TARN_htable_DIR:PATH=//p' "$out/build/CMakeCache.txt")
  case $found in
    "$prefix"/*) echo "find_package ($link): $found" ;;
    *) fail "find_package found TARN_htable in '$found', not under $prefix" ;;
  esac
  "$cmake" --build "$out/build" >"$out/build.log" 2>&1 || { cat "$out/build.log"; fail "the consumer project does not build"; }
  for exe in "$out"/build/consumer_*; do
    [ -x "$exe" ] && [ -f "$exe" ] && run_program "$exe" "$link"
  done
  return 0
}

pc_dir_under() { dirname "$(find "$1" -name TARN_htable.pc -print -quit)"; }

check_deb() {
  local dir=$root/deb debroot=$root/debroot runtime dev depends
  rm -rf "$dir" "$debroot"
  "$cpack" -G DEB -B "$dir" --config "$build/CPackConfig.cmake" >/dev/null
  runtime=$(echo "$dir"/libtarn-htable1_*.deb) dev=$(echo "$dir"/libtarn-htable-dev_*.deb)
  [ -f "$runtime" ] && [ -f "$dev" ] || fail "cpack made $(ls "$dir"/*.deb 2>/dev/null)"
  echo "packages: $(basename "$runtime") $(basename "$dev")"
  depends=$(dpkg-deb -f "$runtime" Depends)
  grep -q 'libc6' <<<"$depends" || fail "runtime package depends on '$depends'"
  depends=$(dpkg-deb -f "$dev" Depends)
  grep -q "libtarn-htable1 (= $(dpkg-deb -f "$runtime" Version))" <<<"$depends" ||
    fail "development package depends on '$depends'"
  dpkg-deb -c "$runtime" >"$dir/runtime.files"
  dpkg-deb -c "$dev" >"$dir/dev.files"
  grep -q '/libTARN_htable\.so\.1 -> ' "$dir/runtime.files" || fail "no SONAME link in the runtime package"
  if grep -Eq '\.h$|\.a$|\.pc$|libTARN_htable\.so -> ' "$dir/runtime.files"; then
    fail "development files in the runtime package"
  fi
  for want in '/TARN_htable\.h$' '/libTARN_htable\.a$' '/libTARN_htable\.so -> ' '/TARN_htable\.pc$' \
              '/TARN_htable-static\.pc$' '/TARN_htableConfigVersion\.cmake$'; do
    grep -Eq "$want" "$dir/dev.files" || fail "the development package has nothing matching $want"
  done
  if command -v apt-get >/dev/null; then
    # A simulation only: resolves the dependencies and changes nothing.
    apt-get install -s "$runtime" "$dev" >"$dir/apt-simulation.log" 2>&1 || {
      cat "$dir/apt-simulation.log"
      fail "apt-get cannot install the packages"
    }
  fi
  dpkg-deb -x "$runtime" "$debroot" && dpkg-deb -x "$dev" "$debroot"
  by_pkgconfig "$(pc_dir_under "$debroot/usr")" shared "$root/deb-pkgconfig"
  by_cmake "$debroot/usr" shared "$root/deb-cmake"
}

case $step in
  install)
    rm -rf "$root" && mkdir -p "$root"
    "$cmake" --install "$build" --prefix "$root/prefix" >/dev/null
    echo "installed into $root/prefix"
    ;;
  pkgconfig-shared | pkgconfig-static)
    by_pkgconfig "$(pc_dir_under "$root/prefix")" "${step#pkgconfig-}" "$root/$step"
    ;;
  cmake-shared | cmake-static)
    by_cmake "$root/prefix" "${step#cmake-}" "$root/$step"
    ;;
  deb) check_deb ;;
  cleanup) rm -rf "$root" ;;
  *) fail "unknown step $step" ;;
esac
