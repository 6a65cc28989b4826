#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under Wine in the prefix PREFIX
# (made on first use), quietly but still naming a DLL that cannot be found. CTest and test
# discovery run every Windows test executable through this.
set -euo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
# No Mono or Gecko installer prompts in a new prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
# A new prefix is made once, under a lock: parallel first starts would race to create it.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            "$wine" wineboot --init >/dev/null 2>&1 || true
            wineserver -w 2>/dev/null || true  # wineboot returns before the prefix is on disk
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
