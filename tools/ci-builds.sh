#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The builds packagers use, each with warnings as errors and its tests: GCC Release (-O3),
# Debian's own flags from dpkg-buildflags with no build type, and clang. Run from test-all.sh
# after the default and asan presets.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

build() {
    local preset=$1
    echo "== ${preset} build =="
    cmake --preset "${preset}" -DHSFLASH_REQUIRE_FTDI=ON >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    ctest --preset "${preset}" -j "${jobs}"
}

build release
# Debian's flags as debhelper hands them to CMake: CPPFLAGS (_FORTIFY_SOURCE) joins CXXFLAGS, and
# every hardening feature is on. The environment is read only when the cache is new.
(
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    eval "$(dpkg-buildflags --export=sh)"
    export CXXFLAGS="${CXXFLAGS} ${CPPFLAGS}"
    rm -f build/debian/CMakeCache.txt
    build debian
)
build clang
