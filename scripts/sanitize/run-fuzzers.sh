#!/usr/bin/env bash
# Runs every fuzz target of a sanitizer build for a set time each.
#   run-fuzzers.sh <build folder> <seconds per target>
# Each target starts from a copy of its corpus (fuzz/corpus/<target>: the hand-written seeds and the
# corpus of a longer run, minimised with -merge=1), so that a short run starts where that run ended;
# the corpus in the tree stays as it is. An input that crashes a target is kept as
# <build folder>/fuzz-findings/<target>-crash-<hash>; the script then fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
seconds=$2
findings="$build/fuzz-findings"
mkdir -p "$findings"
failed=""
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  cp -n "$seeds"* "$work"/ 2>/dev/null || true
  echo "[fuzz] $target for ${seconds}s"
  # A single input that runs longer than 25 s counts as a hang.
  if ! ASAN_OPTIONS=detect_leaks=1 ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work" >"$build/fuzz-$target.log" 2>&1; then
    tail -n 60 "$build/fuzz-$target.log"
    failed="$failed $target"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/fuzz-$target.log" | tr '\n' ' '
    echo
  fi
done
if [ -n "$failed" ]; then
  echo "[fuzz] failed:$failed (inputs in $findings)" >&2
  exit 1
fi
