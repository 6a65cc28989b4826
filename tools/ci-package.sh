#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package and the tarball the way a packager would (tools/build-package.sh:
# Debian's flags, prefix /usr, no tests), checks the manual pages and the package (lintian: no error), then installs the
# package on this machine with apt-get, runs the installed programs and removes it again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/package

echo "== manual pages =="
for page in doc/*.1; do
    # Both checkers print nothing for a clean page.
    out=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "${page}" >/dev/null; groff -ww -z -man "${page}"; } 2>&1)
    if [ -n "${out}" ]; then
        echo "${page}:" >&2
        echo "${out}" >&2
        exit 1
    fi
done

echo "== demo =="
# The demo builds hsflash-emu alone; its last line is the modelled device time.
bash tools/demo.sh | tail -n 1 | grep -q '^demo: modelled device time of this run: '

echo "== package build =="
# The recipe the README gives, from a fresh folder, with warnings as errors.
rm -rf "${build}"
bash tools/build-package.sh "${build}" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DHSFLASH_REQUIRE_FTDI=ON
deb=$(ls "${build}"/hsflash_*.deb)
# Built with Debian's flags: optimised, and hardened as dpkg-buildflags asks.
flags=$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "${build}/CMakeCache.txt")
for flag in -O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2; do
    [[ " ${flags} " == *" ${flag} "* ]] || { echo "package built without ${flag}: ${flags}" >&2; exit 1; }
done
version=$(sed -n 's/^project(hsflash VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
dpkg-deb --info "${deb}"
# Depends found from the ELF files: the C++ runtime and the USB provider's libraries.
depends=$(dpkg-deb --field "${deb}" Depends)
for lib in libc6 libstdc++6 libftdi1-2; do
    [[ ", ${depends}" == *", ${lib} "* ]] || { echo "Depends lacks ${lib}: ${depends}" >&2; exit 1; }
done
dpkg-deb --contents "${deb}"
tar -tzf "${build}/hsflash-${version}-Linux.tar.gz" | grep -qx "hsflash-${version}-Linux/bin/hsflash-emu"

echo "== lintian =="
lintian --fail-on error "${deb}"

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the install of ${deb} is left out"
    exit 0
fi

echo "== install, run, remove =="
# Other runs on this machine may install the same package at the same time.
exec 9>/tmp/hsflash-package-test.lock
flock 9
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "./${deb}"
trap 'apt-get remove -y --purge hsflash >/dev/null' EXIT

# The version the program prints is the one the package carries.
out=$(hsflash --version)
[ "${out}" = "hsflash ${version}" ] || { echo "hsflash --version: '${out}'" >&2; exit 1; }
[ "$(dpkg-query -W -f='${Version}' hsflash)" = "${version}" ]

work=$(mktemp -d)
trap 'rm -rf "${work}"; apt-get remove -y --purge hsflash >/dev/null' EXIT
status=0
HSFLASH_EMU="chip=W25Q16;image=${work}/flash.img" \
    hsflash-emu /usr/share/doc/hsflash/examples/sample.bit >"${work}/out" 2>&1 || status=$?
if [ "${status}" -ne 0 ] || ! grep -q 'Pass$' "${work}/out"; then
    cat "${work}/out" >&2
    echo "installed hsflash-emu: status ${status}" >&2
    exit 1
fi
man -w hsflash hsflash-emu >/dev/null

rm -rf "${work}"
trap - EXIT
apt-get remove -y --purge hsflash
for path in /usr/bin/hsflash /usr/bin/hsflash-emu /usr/lib/udev/rules.d/70-hsflash.rules /usr/share/doc/hsflash; do
    [ ! -e "${path}" ] || { echo "left after removal: ${path}" >&2; exit 1; }
done
echo "package installed, ran and was removed"
