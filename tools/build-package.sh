#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package and the tarball as Debian builds a package: the compiler and linker
# flags from dpkg-buildflags (every hardening feature on, CPPFLAGS joined to CXXFLAGS as debhelper
# does), no build type of CMake's own, prefix /usr, no tests or benchmarks. Further arguments go to
# the configure step. Prints the paths of the two files.
# Usage: tools/build-package.sh [build folder] [cmake options...] (default build/package).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
[ $# -gt 0 ] && shift
if ! command -v dpkg-buildflags >/dev/null; then
    echo "build-package: dpkg-buildflags is missing (apt-get install dpkg-dev)" >&2
    exit 1
fi
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
eval "$(dpkg-buildflags --export=sh)"
export CXXFLAGS="${CXXFLAGS} ${CPPFLAGS}"
# CMake reads the flags from the environment only when the cache is new.
rm -f "${build}/CMakeCache.txt"
rm -f "${build}"/hsflash_*.deb "${build}"/hsflash-*-Linux.tar.gz
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
      -DHSFLASH_BUILD_TESTS=OFF -DHSFLASH_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "${build}" -j "$(nproc)"
(cd "${build}" && cpack -G "DEB;TGZ" >/dev/null)
ls "${build}"/hsflash_*.deb "${build}"/hsflash-*-Linux.tar.gz
