#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds, side by side. Usage: run.sh BUILD_DIR [SECONDS]
# Inputs that add coverage stay in BUILD_DIR/fuzz-work/<target>/corpus for the next run (the
# repository's seeds are read, never written); failing inputs land in
# BUILD_DIR/fuzz-work/<target>/crashes and make the run fail. Copy a failing input into
# tests/fuzz/crashes/<target>/ once its cause is fixed, so that `make test` replays it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS]}" && pwd)"
seconds=${2:-60}
work="$build/fuzz-work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=()
for binary in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$binary" ] && [ -f "$binary" ] && targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/tests/fuzz (is libclang-rt-14-dev installed?)" >&2
  exit 1
fi

jobs=$(nproc)
running=0
for name in "${targets[@]}"; do
  mkdir -p "$work/$name/corpus" "$work/$name/crashes"
  # Failures of an earlier run were reported then; this run reports its own.
  rm -f "$work/$name/crashes"/*
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -artifact_prefix="$work/$name/crashes/" -print_final_stats=1)
  [ -f "$here/dict/$name.dict" ] && args+=(-dict="$here/dict/$name.dict")
  seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  echo "fuzz_$name: ${seconds}s"
  ( cd "$work/$name" && "$build/tests/fuzz/fuzz_$name" "${args[@]}" "$work/$name/corpus" "${seeds[@]}" >run.log 2>&1 ) &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait || true

failed=0
for name in "${targets[@]}"; do
  summary=$(grep -E '^#[0-9]+.*(DONE|INITED)' "$work/$name/run.log" | tail -n 1 || true)
  echo "fuzz_$name: ${summary:-no summary (see $work/$name/run.log)}"
  for f in "$work/$name/crashes"/*; do
    [ -e "$f" ] || continue
    echo "  FAILING INPUT: $f" >&2
    failed=1
  done
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found failing inputs (logs: $work/<target>/run.log)" >&2
  exit 1
fi
