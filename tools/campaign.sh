#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fault campaign against the real hsflash-emu: seeded scenarios in the normal build, then
# fewer (and smaller) ones in the AddressSanitizer + UndefinedBehaviorSanitizer build. Exits
# non-zero when any run breaks an invariant; each violation is printed with the line that
# replays it.
#
#   bash tools/campaign.sh                 # 1000 scenarios, then 300 under the sanitizers
#   bash tools/campaign.sh 100000 0        # a long run, normal build only
#   CAMPAIGN_SEED=7 bash tools/campaign.sh # other scenarios
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
asan_count=${2:-300}
seed=${CAMPAIGN_SEED:-1}
jobs=${CAMPAIGN_JOBS:-8}

run() {
    local preset=$1 n=$2 seed=$3
    shift 3
    [ "$n" -gt 0 ] || return 0
    [ -f "build/${preset}/CMakeCache.txt" ] || cmake --preset "${preset}" >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}" --target hsflash-campaign hsflash-emu >/dev/null
    echo "== fault campaign, ${preset} build: ${n} scenarios, seed ${seed} =="
    "build/${preset}/tests/campaign/hsflash-campaign" --exe "build/${preset}/hsflash-emu" \
        --seed "${seed}" --count "${n}" --jobs "${jobs}" "$@"
}

run default "${count}" "${seed}" ${CAMPAIGN_ARGS:-}
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run asan "${asan_count}" "$((seed + 1))" --max-image 1048576 ${CAMPAIGN_ARGS:-}
