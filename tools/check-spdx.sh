#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file names its licence in its first line (after the #! line of a script):
# "SPDX-License-Identifier: MIT" in the file's own comment syntax. Prints the files that do not.
set -euo pipefail
cd "$(dirname "$0")/.."

list_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files
    else
        find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||'
    fi
}

is_source() {
    case "$1" in
        packaging/changelog.in) return 1 ;;  # a Debian changelog has no comments
        *.cpp | *.h | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh | *.py | *.in | *.map | \
            *.rules | *.1 | .ci/run | packaging/postinst | packaging/postrm) return 0 ;;
        *) return 1 ;;
    esac
}

missing=0
while IFS= read -r file; do
    is_source "${file}" || continue
    [ -f "${file}" ] || continue
    first=$(head -n 1 "${file}")
    if [[ "${first}" == '#!'* ]]; then
        first=$(sed -n 2p "${file}")
    fi
    if [[ "${first}" != *"SPDX-License-Identifier: MIT"* ]]; then
        echo "no SPDX-License-Identifier: MIT in the first line: ${file}" >&2
        missing=1
    fi
done < <(list_files)
exit "${missing}"
