#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with Debian's clang (build/fuzz) and runs each one: for a number of
# seconds, or for a number of executions. Any crash, sanitizer report or broken property stops
# the script with the input that caused it (build/fuzz/crash-*).
#
#   bash tools/fuzz.sh              # 7 seconds per target (what the test suite runs)
#   bash tools/fuzz.sh 600          # ten minutes per target
#   FUZZ_RUNS=1000000 bash tools/fuzz.sh   # a million executions per target
#
# Without clang (packages clang and libclang-rt-14-dev) it installs them as root, and otherwise
# says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-7}
runs=${FUZZ_RUNS:-}
jobs=${FUZZ_JOBS:-8}

have_libfuzzer() {
    command -v clang++ >/dev/null &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
            clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null
}
if ! have_libfuzzer; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
            clang libclang-rt-14-dev >/dev/null || true
    fi
    if ! have_libfuzzer; then
        echo "fuzz: no clang with libFuzzer (apt-get install clang libclang-rt-14-dev); skipped"
        exit 0
    fi
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${jobs}" >/dev/null

# Seed inputs, so that each target starts from the inputs it was written for.
seeds=build/fuzz/seeds
rm -rf "${seeds}"
targets=(emu_config_fuzz emu_image_fuzz bit_file_fuzz command_line_fuzz serial_fuzz usb_id_fuzz)
for target in "${targets[@]}"; do mkdir -p "${seeds}/${target}"; done
printf 'chip=W25Q16;image=/tmp/f.img;trace=/tmp/t.log' >"${seeds}/emu_config_fuzz/1"
printf 'jedec=EF4015,size=0x200000, busy_max ;register_write_ms=0.5' >"${seeds}/emu_config_fuzz/2"
printf 'fault=noreply:3:2;fault=lostreply:9;flip=0x80000:0x01;stuck_busy=erase' \
    >"${seeds}/emu_config_fuzz/3"
printf 'fault=config:FT_Purge;junk=13FF;junk_joins_ready=1;ready_delay_ms=150.5' \
    >"${seeds}/emu_config_fuzz/4"
# An image of the fuzzer's 4 KiB part (JEDEC EF4015): the contents, then the trailer.
{
    head -c 4096 /dev/zero | tr '\0' '\377'
    printf 'HSEMUIMG\x01\xEF\x40\x15\x00\x10\x00\x00\x1C\x02\x00\x00\x00\x00\x00\x00'
} >"${seeds}/emu_image_fuzz/trailer"
head -c 4096 /dev/zero >"${seeds}/emu_image_fuzz/raw"
# The first byte chooses what the path names: 0 a file of the rest, 1 a sparse file near the
# largest chip's size (the next byte: 2 below it up to 125 above; with 0x80, near 4 GiB), 2 no
# regular file, 3 a link to a file.
printf '\000x' >"${seeds}/bit_file_fuzz/1"
{ printf '\000'; head -c 200 /dev/urandom; } >"${seeds}/bit_file_fuzz/2"
printf '\001\003' >"${seeds}/bit_file_fuzz/3"
printf '\001\202' >"${seeds}/bit_file_fuzz/4"
printf '\002\000' >"${seeds}/bit_file_fuzz/5"
printf '\003design' >"${seeds}/bit_file_fuzz/6"
printf 'design.bit' >"${seeds}/command_line_fuzz/1"
printf 'design.bit\0002048' >"${seeds}/command_line_fuzz/2"
printf -- '--fast\000--serial\000HS1\000--\000-x\00016384' >"${seeds}/command_line_fuzz/3"
printf -- '--list' >"${seeds}/command_line_fuzz/4"
printf 'HS000002' >"${seeds}/serial_fuzz/1"
printf 'HS000001A' >"${seeds}/serial_fuzz/2"
printf 'HS\n1\033[2J' >"${seeds}/serial_fuzz/3"
printf '0403:6010' >"${seeds}/usb_id_fuzz/1"
printf 'aBcD:0001' >"${seeds}/usb_id_fuzz/2"
printf '0000:6010' >"${seeds}/usb_id_fuzz/3"

for target in "${targets[@]}"; do
    corpus=build/fuzz/corpus/${target}
    mkdir -p "${corpus}"
    args=(-max_len=256 -print_final_stats=1 -artifact_prefix=build/fuzz/)
    [ "${target}" = emu_image_fuzz ] && args[0]=-max_len=4200
    [ "${target}" = emu_config_fuzz ] && args+=(-dict=tests/fuzz/emu_config.dict)
    if [ -n "${runs}" ]; then
        args+=(-runs="${runs}")
    else
        args+=(-max_total_time="${seconds}")
    fi
    echo "== fuzz ${target} =="
    ASAN_OPTIONS=detect_leaks=1 "build/fuzz/tests/fuzz/${target}" "${args[@]}" "${corpus}" \
        "${seeds}/${target}" 2>"build/fuzz/${target}.log" || {
        tail -40 "build/fuzz/${target}.log"
        exit 1
    }
    grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/${target}.log" || true
done
