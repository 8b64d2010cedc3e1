#!/usr/bin/env bash
# Configures the project once per dependency, with that dependency hidden, and checks that the
# configure stops and names the package (Debian's, or npm's for the browser test) and the set-up
# script.
# Usage: missing_package_check.sh CMAKE SOURCE_DIR WORK_DIR
set -uo pipefail
cmake=$1 source=$2 work=$3
failures=0
trap 'rm -rf "$work"' EXIT

expect_missing() {
  local package=$1; shift
  local registry=Debian
  if [ "$1" = npm ]; then registry=npm; shift; fi
  rm -rf "$work" && mkdir -p "$work"
  local out status
  out=$("$@" 2>&1); status=$?
  if [ "$status" -eq 0 ]; then
    echo "FAIL ($package): the configure went through"; failures=$((failures + 1)); return
  fi
  # CMake wraps its messages: compare with the white space folded.
  local wanted="install the $registry package $package (scripts/setup.sh"
  if ! tr -s ' \n' '  ' <<<"$out" | grep -qF "$wanted"; then
    echo "FAIL ($package): no message naming it:"; echo "$out" | tail -5
    failures=$((failures + 1)); return
  fi
  echo "ok: $package"
}

configure=("$cmake" -S "$source" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Debug)
for hidden in "Python3 python3" "GTest libgtest-dev" "CLI11 libcli11-dev"; do
  set -- $hidden
  expect_missing "$2" "${configure[@]}" "-DCMAKE_DISABLE_FIND_PACKAGE_$1=ON"
done
expect_missing clang "${configure[@]}" -DCMAKE_C_COMPILER=clang-absent \
  -DCMAKE_CXX_COMPILER=clang++-absent
# pkg-config finds no module: the first library looked for through it is named.
expect_missing libunicorn-dev env PKG_CONFIG_LIBDIR=/nonexistent "${configure[@]}"
# The browser test's npm package, its folder hidden from the search.
expect_missing playwright-core npm "${configure[@]}" \
  "-DCMAKE_IGNORE_PATH=$source/tests/probe/browser/node_modules"
# The host presets' compiler cache, every folder of the search path that holds it hidden (Ninja
# named, which would be looked for there first).
ccache_dirs=
for dir in ${PATH//:/ }; do
  [ -x "$dir/ccache" ] && ccache_dirs+="${ccache_dirs:+;}$dir"
done
expect_missing ccache "${configure[@]}" "-DCMAKE_CXX_COMPILER_LAUNCHER=$source/cmake/host-ccache.sh" \
  "-DCMAKE_MAKE_PROGRAM=$(command -v ninja)" "-DCMAKE_IGNORE_PATH=$ccache_dirs"
# No Ninja on the search path: the first thing the configure needs.
expect_missing ninja-build env PATH=/nonexistent "${configure[@]}"
exit $((failures > 0))
