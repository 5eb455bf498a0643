#!/usr/bin/env bash
# A short fuzzing run of one target: fuzz/run.sh TARGET SECONDS WORK NAME. Starts from the
# seeds and past findings of NAME in fuzz/ and its dictionary, if any; new inputs and
# findings go to WORK (emptied first), never to the repository.
set -euo pipefail
target=$1 seconds=$2 work=$3 name=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/corpus"
args=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$work/")
[ -f "$here/dict/$name.dict" ] && args+=("-dict=$here/dict/$name.dict")
args+=("$work/corpus" "$here/corpus/$name")
[ -d "$here/regressions/$name" ] && args+=("$here/regressions/$name")
exec "$target" "${args[@]}"
