#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# same_as_linux.sh LINUX_BUILD WINDOWS_BIN WINE_RUN WINEPREFIX CHIP: programs the same bit file
# into the same emulated chip with the Linux build's hsflash-emu and, under Wine, the Windows
# build's hsflash-emu.exe, each in a folder of its own, twice (the second run starts from the
# flash image the first saved), and compares what a user and the chip see: both console streams
# byte for byte, the exit status, the flash image and the trace.
set -euo pipefail
linux_build=$1 windows_bin=$2 wine_run=$3 prefix=$4 chip=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$linux_build/make-sample-bitfile" design.bit 70000
export HSFLASH_EMU="chip=$chip;image=flash.img;trace=trace.log"
mkdir linux windows
# run_in FOLDER N PROGRAM...: run N in FOLDER, its streams and exit status kept there.
run_in() {
    local folder=$1 run=$2
    shift 2
    (
        cd "$folder"
        set +e
        "$@" ../design.bit >"out$run" 2>"err$run"
        echo $? >"status$run"
    )
}
for run in 1 2; do
    run_in linux $run "$linux_build/hsflash-emu"
    # Wine quiet: its own lines would land in the captured standard error.
    WINEDEBUG=-all run_in windows $run "$wine_run" "$prefix" "$windows_bin/hsflash-emu.exe"
done
failed=0
for f in out1 err1 status1 out2 err2 status2 flash.img trace.log; do
    if ! cmp -s "linux/$f" "windows/$f"; then
        echo "$chip: $f differs between the Linux and the Windows build" >&2
        diff <(od -c "linux/$f" | head -40) <(od -c "windows/$f" | head -40) >&2 || true
        failed=1
    fi
done
for run in 1 2; do
    grep -q '^Verifying  :$' linux/out$run || { echo "$chip: no verification in run $run" >&2; failed=1; }
    [ "$(cat linux/status$run)" = 0 ] || { echo "$chip: run $run failed: $(cat linux/err$run)" >&2; failed=1; }
done
grep -q "image 'flash.img' loaded" linux/trace.log || { echo "$chip: run 2 did not load the image" >&2; failed=1; }
exit $failed
