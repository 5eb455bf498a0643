#!/usr/bin/env bash
# Runs a fuzz target once on every file in the given folders (missing folders are skipped):
# the seeds and the inputs of past findings. Fails when any input fails.
set -euo pipefail
target=$1
shift
files=()
for dir in "$@"; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' f; do
        files+=("$f")
    done < <(find "$dir" -type f ! -name '.*' -print0 | sort -z)
done
if [ ${#files[@]} -eq 0 ]; then
    echo "no inputs in $*" >&2
    exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if "$target" -timeout=60 "${files[@]}" >"$out" 2>&1; then
    echo "${#files[@]} inputs replayed"
else
    cat "$out"
    exit 1
fi
