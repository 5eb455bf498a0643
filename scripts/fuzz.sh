#!/usr/bin/env bash
# Runs every fuzz target (or those named) for the given seconds each, one after another, from
# the seeds and past findings in fuzz/, in its own build folder (build-fuzz, clang; $FUZZ_BUILD
# names another). What a run adds to a corpus stays in BUILD/fuzz/long/TARGET/corpus and is
# reused by the next run; a finding is written there as crash-*, leak-*, timeout-* or oom-*. Prints each target's
# executions, coverage and findings; exits non-zero when any target found something.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DENABLE_FUZZING=ON >/dev/null
cmake --build "$build" -j 2 >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/*_fuzz.cpp; do
        name=$(basename "$f" _fuzz.cpp)
        targets+=("$name")
    done
fi

found=0
printf '%-18s %12s %9s %8s %8s %7s %s\n' target executions exec/s cov ft corpus findings
for t in "${targets[@]}"; do
    work=$build/fuzz/long/$t
    mkdir -p "$work/corpus"
    dict=()
    [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
    regressions=()
    [ -d "fuzz/regressions/$t" ] && regressions=("fuzz/regressions/$t")
    log=$work/run.log
    set +e
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        "${dict[@]}" -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$t" \
        "${regressions[@]}" >"$log" 2>&1
    status=$?
    set -e
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corpus=$(find "$work/corpus" -type f | wc -l)
    findings=$(find "$work" -maxdepth 1 -type f \
        \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    printf '%-18s %12s %9s %8s %8s %7s %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
        "${ft:-?}" "$corpus" "$findings"
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
        found=1
        echo "  $t: see $log" >&2
    fi
done
exit $found
