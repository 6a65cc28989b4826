#!/usr/bin/env bash
# Builds hsflash-emu and programs the generated sample bit file into an emulated headstage
# whose flash persists in build/default/demo-flash.img between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target hsflash-emu sample-bitfile
export HSFLASH_EMU="${HSFLASH_EMU:-chip=IS25LP128;image=build/default/demo-flash.img}"
exec build/default/hsflash-emu build/default/sample.bit "$@"
