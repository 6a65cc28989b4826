#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build: cross-built with mingw-w64, every suite that applies run under Wine, the
# Windows hsflash-emu.exe compared with the Linux build's (build/default, brought up to date
# first), then the ZIP package, checked for its contents and run from a folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
linux=$PWD/build/default
[ -f "$linux/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target hsflash-emu make-sample-bitfile >/dev/null
echo "== windows build (tests under Wine) =="
cmake --preset windows -DHSFLASH_LINUX_BUILD="$linux" >/dev/null
cmake --build --preset windows -j "$jobs"
# Wine now and then fails to start a process under load (a test that "fails" in milliseconds
# without output); such a test gets one more try. A real failure fails both.
ctest --preset windows -j "$jobs" --repeat until-pass:2

echo "== windows package =="
build=$PWD/build/windows
rm -f "$build"/hsflash-*-win64.zip
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/hsflash-*-win64.zip)
listed=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
# The README's documents in doc/ beside it, so that its links resolve in the unpacked folder.
expected=$(printf '%s\n' LICENSE README.md d2xx_emu.dll hsflash-emu.exe hsflash.exe doc/ doc/*.md |
    sort | tr '\n' ' ')
if [ "$listed" != "$expected" ]; then
    echo "$zip holds: $listed; expected: $expected" >&2
    exit 1
fi
# Unpacked alone it runs: the runtime is linked in and the emulator's DLL is beside it.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$zip")
"$linux/make-sample-bitfile" "$unpacked/design.bit" 70000
out=$(cd "$unpacked" && HSFLASH_EMU=chip=W25Q16 WINEDEBUG=-all \
    "$OLDPWD/tools/wine-run.sh" "$build/wineprefix" ./hsflash-emu.exe design.bit)
if [[ "${out##*$'\n'}" != *.Pass ]]; then
    echo "the unpacked hsflash-emu.exe did not pass: $out" >&2
    exit 1
fi
echo "$zip: $expected"
