#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the licence lines and the documents' links, then builds and runs every test in a normal
# build, then under AddressSanitizer and UndefinedBehaviorSanitizer, then in the scripts' further
# builds and checks (the fault campaign in both builds, packagers' builds, the Windows cross build
# under Wine, fuzzing, the package), and last the host cost beside flashrom (informational). Exits
# non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/check-spdx.sh
bash tools/check-links.sh
jobs=$(nproc)
for preset in default asan; do
    echo "== ${preset} build =="
    cmake --preset "${preset}" -DHSFLASH_REQUIRE_FTDI=ON >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    ctest --preset "${preset}" -j "${jobs}"
done
bash tools/campaign.sh
bash tools/ci-builds.sh
bash tools/test-windows.sh
bash tools/fuzz.sh
bash tools/ci-package.sh
bash tools/bench-flashrom.sh
