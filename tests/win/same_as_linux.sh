#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# same_as_linux.sh LINUX_BUILD WINDOWS_BIN WINE_RUN WINEPREFIX CHIP: programs the same bit file
# into the same emulated chip with the Linux build's hsflash-emu and, under Wine, the Windows
# build's hsflash-emu.exe, each in a folder of its own, and compares what a user and the chip
# see: both console streams byte for byte, the exit status, the flash image and the trace.
set -euo pipefail
linux_build=$1 windows_bin=$2 wine_run=$3 prefix=$4 chip=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$linux_build/make-sample-bitfile" design.bit 70000
export HSFLASH_EMU="chip=$chip;image=flash.img;trace=trace.log"
mkdir linux windows
(cd linux && { "$linux_build/hsflash-emu" ../design.bit >out 2>err; echo $? >status; })
# Wine quiet: its own lines would land in the captured standard error.
(cd windows && { WINEDEBUG=-all "$wine_run" "$prefix" "$windows_bin/hsflash-emu.exe" \
    ../design.bit >out 2>err; echo $? >status; })
failed=0
for f in out err status flash.img trace.log; do
    if ! cmp -s "linux/$f" "windows/$f"; then
        echo "$chip: $f differs between the Linux and the Windows build" >&2
        diff <(od -c "linux/$f" | head -40) <(od -c "windows/$f" | head -40) >&2 || true
        failed=1
    fi
done
grep -q '^Verifying  :$' linux/out || { echo "$chip: no verification in the account" >&2; failed=1; }
[ "$(cat linux/status)" = 0 ] || { echo "$chip: the run failed: $(cat linux/err)" >&2; failed=1; }
exit $failed
