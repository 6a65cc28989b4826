#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds hsflash-emu alone (no tests, benchmarks or USB provider, so neither GoogleTest nor
# libftdi1 is needed) and programs the generated sample bit file into an emulated headstage
# whose flash persists in build/demo/demo-flash.img between runs. Its last line is the modelled
# device time of the run, taken from the emulator's trace.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/demo
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHSFLASH_BUILD_TESTS=OFF \
      -DHSFLASH_BUILD_BENCH=OFF -DHSFLASH_BUILD_FTDI=OFF >/dev/null
cmake --build "${build}" -j "$(nproc)" --target hsflash-emu sample-bitfile >/dev/null
trace="${build}/demo-trace.log"
rm -f "${trace}"
export HSFLASH_EMU="${HSFLASH_EMU:-chip=IS25LP128;image=${build}/demo-flash.img};trace=${trace}"
status=0
"${build}/hsflash-emu" "${build}/sample.bit" "$@" || status=$?
# The trace's last line, written at FT_Close: "<seconds> note virtual time <ns> ns".
last=$(tail -n 1 "${trace}" 2>/dev/null || true)
if [[ "${last}" == *" note virtual time "* ]]; then
    echo "demo: modelled device time of this run: ${last%% *} s (trace in ${trace})"
fi
exit "${status}"
