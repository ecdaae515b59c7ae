#!/bin/sh
# Runs each fuzz target for a bounded time: run.sh BUILD_DIR SECONDS_PER_TARGET
# The seed corpus is generated afresh, what the fuzzer learns accumulates in
# BUILD_DIR/corpus/, and every crash, leak or timeout it finds is kept in
# fuzz/regressions/<target>/, where the test suite replays it from then on.
# Exits non-zero if a target found anything.
#
# Each target spends half its time on each instruction set (VANTRI_FORCE_ISA
# =portable, then =avx2, the second half continuing from the corpus of the
# first), or all of it on the portable path where the processor has no AVX2.
# With VANTRI_FORCE_ISA set in the environment, all of it on that path.
set -u
build=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
python3 "$root/fuzz/make_corpus.py" "$build/seeds" || exit 1
# Fresh blocks filled with a non-zero byte (ASan fills only the first 4 KiB
# of each by default), so that a decode reading memory it never set shows.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_fill_byte=165:max_malloc_fill_size=1048576"
if [ -n "${VANTRI_FORCE_ISA:-}" ]; then
    paths=$VANTRI_FORCE_ISA
elif grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
    paths="portable avx2"
else
    paths=portable
fi
count=$(echo $paths | wc -w)
share=$(( (seconds + count - 1) / count ))
status=0
for source in "$root"/fuzz/fuzz_*.cpp; do
    target=$(basename "$source" .cpp)
    corpus="$build/corpus/$target"
    kept="$root/fuzz/regressions/$target"
    mkdir -p "$corpus" "$kept" "$build/seeds/$target"
    for isa in $paths; do
        log="$build/$target.$isa.log"
        echo "== $target, $isa path: $share s"
        VANTRI_FORCE_ISA=$isa "$build/fuzz/$target" -max_total_time="$share" -timeout=25 \
            -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$kept/" \
            "$corpus" "$build/seeds/$target" "$kept" >"$log" 2>&1
        result=$?
        grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units|ERROR:|SUMMARY:|Test unit written' \
            "$log"
        if [ "$result" -ne 0 ]; then
            echo "$target: found a failure on the $isa path (log: $log); the input is kept in $kept/"
            status=1
        fi
    done
done
exit $status
