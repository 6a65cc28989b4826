#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs two builds of hsflash-emu over the same matrix of runs (every emulated part, normal and
# --fast, several image sizes and offsets, blank and used flash) and compares what each run left:
# standard output, exit status, the emulator's trace and the flash image. Standard error is
# compared too but reported apart, since added lines are allowed there.
#   tools/compare-runs.sh OLD_HSFLASH_EMU NEW_HSFLASH_EMU [MODES]
# MODES: "normal fast" (default), or one of them. Exit 0 when nothing but standard error differs.
# COMPARE_LIB=DIR runs both programs over the emulator library in DIR (libd2xx_emu.so), so that a
# change to the program is compared over one emulator even when the emulator changed as well.
# COMPARE_OLD_LIB and COMPARE_NEW_LIB set the library of one side each (one program over two
# emulators). COMPARE_TRACE=untimed compares the traces without their times, busy polls and
# repeated waits (see untimed below): what an emulator change that moves only the modelled time
# may change.
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
modes=${3:-normal fast}
parts=${COMPARE_PARTS:-"N25Q032A13 N25Q032A11 N25Q064A13 N25Q064A11 N25Q128A13 N25Q128A11 N25Q256A13
N25Q256A11 IS25LP064 IS25LP128 SST25VF040B SST25VF080B SST25VF016B SST25VF032B SST25VF064C W25X40
W25Q80 W25Q16"}
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

# Bit files: one byte, one page and one more, an unaligned middle size, a whole sector and more.
python3 - "${work}" <<'PY'
import os, random, sys
d = sys.argv[1]
r = random.Random(7)
for n in (1, 257, 70000, 65536 * 3 + 11):
    with open(os.path.join(d, f"img{n}.bit"), "wb") as f:
        f.write(bytes(r.getrandbits(8) for _ in range(n)))
PY

differs=0
stderr_differs=0
runs=0
# One trace line per event, "<seconds> <event>": without the time, without the status reads that
# found the chip busy, and with a poll repeated back to back (one to four lines: a queue-status
# poll, a sleep) kept once. What is left is what the program did, not how long it waited.
untimed() {
    python3 - "$1" <<'PY'
import re, sys
lines = [re.sub(r"^[0-9.]+ ", "", l) for l in open(sys.argv[1], errors="replace")]
lines = [l for l in lines if not l.startswith("note virtual time ")]
busy = re.compile(r"^spi mosi 05 00 miso [0-9A-F]{2} ([0-9A-F]{2})$")
out = []
i = 0
while i < len(lines):
    m = busy.match(lines[i].rstrip("\n"))
    if (m and int(m.group(1), 16) & 1 and i + 2 < len(lines)
            and lines[i + 1].startswith("call FT_Write(6) = 0 data 59 A6 00 02 05 00")
            and lines[i + 2].startswith("call FT_Read(2) = 0 data ")):
        i += 3
        continue
    out.append(lines[i])
    i += 1
    for k in (1, 2, 3, 4):
        if len(out) >= 2 * k and out[-k:] == out[-2 * k:-k]:
            del out[-k:]
            break
sys.stdout.write("".join(out))
PY
}

run_one() {  # build tag part mode image offset prior
    local bin=$1 tag=$2 part=$3 mode=$4 image=$5 offset=$6 prior=$7
    local lib=${COMPARE_LIB:-${LD_LIBRARY_PATH:-}}
    if [ "${tag}" = old ] && [ -n "${COMPARE_OLD_LIB:-}" ]; then lib=${COMPARE_OLD_LIB}; fi
    if [ "${tag}" = new ] && [ -n "${COMPARE_NEW_LIB:-}" ]; then lib=${COMPARE_NEW_LIB}; fi
    # Both builds run in the same folder, since the trace names the image's path.
    local dir="${work}/run"
    rm -rf "${dir}"
    mkdir -p "${dir}"
    local env="chip=${part};image=${dir}/flash.img;trace=${dir}/trace.log"
    local args=()
    [ "${mode}" = fast ] && args+=(--fast)
    args+=("${work}/${image}")
    [ -n "${offset}" ] && args+=("${offset}")
    if [ "${prior}" = used ]; then
        # A first run leaves the flash used and protected; the compared run goes over it.
        HSFLASH_EMU="${env}" LD_LIBRARY_PATH="${lib}" \
            "${bin}" "${work}/img70000.bit" 0 >/dev/null 2>&1 || true
        rm -f "${dir}/trace.log"
    fi
    local status=0
    HSFLASH_EMU="${env}" LD_LIBRARY_PATH="${lib}" \
        "${bin}" "${args[@]}" >"${dir}/out" 2>"${dir}/err" </dev/null || status=$?
    echo "${status}" >"${dir}/status"
    if [ "${COMPARE_TRACE:-}" = untimed ] && [ -f "${dir}/trace.log" ]; then
        untimed "${dir}/trace.log" >"${dir}/trace.untimed"
        mv "${dir}/trace.untimed" "${dir}/trace.log"
    fi
    rm -rf "${work:?}/${tag}"
    mv "${dir}" "${work}/${tag}"
}

for part in ${parts}; do
    for mode in ${modes}; do
        for case in "img1.bit|" "img257.bit|0" "img70000.bit|" "img70000.bit|3" \
                    "img196619.bit|17" "img70000.bit|0|used" "img257.bit|4096|used"; do
            IFS='|' read -r image offset prior <<<"${case}"
            run_one "${old}" old "${part}" "${mode}" "${image}" "${offset}" "${prior:-blank}"
            run_one "${new}" new "${part}" "${mode}" "${image}" "${offset}" "${prior:-blank}"
            runs=$((runs + 1))
            what="${part} ${mode} ${image} offset='${offset}' ${prior:-blank}"
            for f in out status trace.log flash.img; do
                if ! cmp -s "${work}/old/${f}" "${work}/new/${f}"; then
                    echo "DIFFERS ${f}: ${what}"
                    differs=$((differs + 1))
                fi
            done
            if ! cmp -s "${work}/old/err" "${work}/new/err"; then
                echo "stderr differs: ${what}"
                stderr_differs=$((stderr_differs + 1))
            fi
        done
    done
done
echo "compare-runs: ${runs} runs, ${differs} differences in output, status, trace or image;" \
     "${stderr_differs} in standard error"
[ "${differs}" -eq 0 ]
