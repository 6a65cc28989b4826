#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Host CPU of hsflash-emu beside flashrom's dummy programmer on the same 4 MiB region, the two run
# in turn: hsflash-emu writes and verifies a 4 MiB image at page 0 of an emulated IS25LP128;
# flashrom writes the same 4 MiB region of an emulated W25Q128FV (16 MiB, page program) without
# verifying. Also SST25VF032B (word programs) against IS25LP128 for the same image. Prints the
# medians and the ratios; never fails on a figure. Skipped with a line when flashrom is missing.
# Usage: tools/bench-flashrom.sh [build folder] (default build/default); RUNS=N (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${RUNS:-5}
emu="$build/hsflash-emu"
flashrom=$(command -v flashrom || true)
if [ -z "$flashrom" ] && [ -x /usr/sbin/flashrom ]; then flashrom=/usr/sbin/flashrom; fi
if [ -z "$flashrom" ]; then
    echo "bench-flashrom: flashrom is not installed (apt-get install flashrom): comparison skipped"
    exit 0
fi
if [ ! -x "$emu" ]; then
    echo "bench-flashrom: $emu not built: comparison skipped"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
region=$((4 << 20))
chip=$((16 << 20))
head -c "$region" /dev/urandom >"$work/image.bit"
# flashrom's view: the whole chip with the image in its first 4 MiB, and a layout naming them.
{ cat "$work/image.bit"; head -c $((chip - region)) /dev/zero | tr '\0' '\377'; } >"$work/new.rom"
head -c "$chip" /dev/zero | tr '\0' '\377' >"$work/erased.rom"
printf '00000000:003fffff image\n00400000:00ffffff rest\n' >"$work/layout.txt"

# CPU seconds (user + system) of one command, its output thrown away.
cpu_of() {
    local TIMEFORMAT='%3U %3S' t
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1) || return 1
    awk '{ printf "%.3f\n", $1 + $2 }' <<<"$t"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_emu() { HSFLASH_EMU="chip=$1" "$emu" "$work/image.bit" 0; }
run_flashrom() {
    cp "$work/erased.rom" "$work/chip.rom"
    "$flashrom" -p "dummy:emulate=W25Q128FV,image=$work/chip.rom" -l "$work/layout.txt" -i image \
        -n -w "$work/new.rom"
}

: >"$work/issi" >"$work/sst" >"$work/flashrom"
for _ in $(seq "$runs"); do
    cpu_of run_emu IS25LP128 >>"$work/issi" || { echo "bench-flashrom: hsflash-emu failed" >&2; exit 1; }
    if ! cpu_of run_flashrom >>"$work/flashrom"; then
        echo "bench-flashrom: flashrom's dummy programmer failed here: comparison skipped"
        exit 0
    fi
    cpu_of run_emu SST25VF032B >>"$work/sst" || { echo "bench-flashrom: hsflash-emu failed" >&2; exit 1; }
done
issi=$(median <"$work/issi")
sst=$(median <"$work/sst")
fr=$(median <"$work/flashrom")
echo "bench-flashrom: medians of $runs runs, host CPU (user + system), 4 MiB image"
echo "  hsflash-emu IS25LP128, write and verify:   ${issi} s"
echo "  hsflash-emu SST25VF032B, write and verify: ${sst} s"
echo "  flashrom dummy W25Q128FV, write only:      ${fr} s"
awk -v a="$issi" -v b="$fr" -v s="$sst" 'BEGIN {
    printf "  hsflash-emu / flashrom: %.2f (at most 0.25 wanted)\n", (b > 0 ? a / b : 0)
    printf "  SST / page program:     %.2f (at most 1.5 wanted)\n", (a > 0 ? s / a : 0) }'
