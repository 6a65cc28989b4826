#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every relative link in the Markdown documents resolves: the file it names exists, and a
# "#heading" part names a heading of that file (GitHub's anchors). Links to web addresses are not
# followed. Prints each broken link with its file and line; exits 1 if there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

list_docs() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard -- '*.md'
    else
        find . -path ./build -prune -o -path ./.git -prune -o -type f -name '*.md' -print | sed 's|^\./||'
    fi
}

# The anchors of a file's headings, one a line: lower case, punctuation but '-' and '_' dropped,
# blanks turned into '-'. Headings inside fenced code do not count.
anchors() {
    awk '
        /^```/ { fenced = !fenced; next }
        fenced { next }
        /^#+ / {
            h = $0
            sub(/^#+ +/, "", h)
            h = tolower(h)
            gsub(/[^a-z0-9 _-]/, "", h)
            gsub(/ /, "-", h)
            print h
        }' "$1"
}

# "line<TAB>target" for every inline link [text](target) outside fenced code and code spans.
links() {
    awk '
        /^```/ { fenced = !fenced; next }
        fenced { next }
        {
            line = $0
            gsub(/`[^`]*`/, "", line)
            while (match(line, /\]\([^) ]+\)/)) {
                print NR "\t" substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
            }
        }' "$1"
}

broken=0
while IFS= read -r doc; do
    [ -f "${doc}" ] || continue
    dir=$(dirname "${doc}")
    while IFS=$'\t' read -r line target; do
        case "${target}" in
            http://* | https://* | mailto:*) continue ;;
        esac
        path=${target%%#*}
        anchor=
        [[ "${target}" == *'#'* ]] && anchor=${target#*#}
        if [ -z "${path}" ]; then
            file=${doc}
        else
            file=${dir}/${path}
        fi
        if [ ! -e "${file}" ]; then
            echo "${doc}:${line}: link to a file that does not exist: ${target}" >&2
            broken=1
        elif [ -n "${anchor}" ] && [[ "${file}" == *.md ]] && ! anchors "${file}" | grep -qxF -- "${anchor}"; then
            echo "${doc}:${line}: link to a heading that does not exist: ${target}" >&2
            broken=1
        fi
    done < <(links "${doc}")
done < <(list_docs)
exit "${broken}"
