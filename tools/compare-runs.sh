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
run_one() {  # build tag part mode image offset prior
    local bin=$1 tag=$2 part=$3 mode=$4 image=$5 offset=$6 prior=$7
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
        HSFLASH_EMU="${env}" LD_LIBRARY_PATH="${COMPARE_LIB:-${LD_LIBRARY_PATH:-}}" \
            "${bin}" "${work}/img70000.bit" 0 >/dev/null 2>&1 || true
        rm -f "${dir}/trace.log"
    fi
    local status=0
    HSFLASH_EMU="${env}" LD_LIBRARY_PATH="${COMPARE_LIB:-${LD_LIBRARY_PATH:-}}" \
        "${bin}" "${args[@]}" >"${dir}/out" 2>"${dir}/err" </dev/null || status=$?
    echo "${status}" >"${dir}/status"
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
