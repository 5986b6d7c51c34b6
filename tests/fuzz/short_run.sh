#!/usr/bin/env bash
# One fuzz target under ctest: the inputs that once failed must pass, then a short run from a
# copy of the target's seeds. Usage: short_run.sh BINARY NAME CORPUS_ROOT CRASH_ROOT DICT_ROOT
# FUZZ_SECONDS (default 10) sets the length of the run.
set -euo pipefail
binary=$1 name=$2 corpus_root=$3 crash_root=$4 dict_root=$5
seconds=${FUZZ_SECONDS:-10}

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$name-XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Replays: each file once, no mutation.
if compgen -G "$crash_root/$name/*" >/dev/null; then
  "$binary" -runs=1 "$crash_root/$name"/* 2>"$work/replay.log" || {
    cat "$work/replay.log" >&2
    echo "fuzz.$name: a recorded failing input fails again" >&2
    exit 1
  }
fi

mkdir "$work/corpus" "$work/found"
if [ -d "$corpus_root/$name" ]; then cp -r "$corpus_root/$name/." "$work/corpus/"; fi
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
      -artifact_prefix="$work/found/" -print_final_stats=1)
if [ -f "$dict_root/$name.dict" ]; then args+=(-dict="$dict_root/$name.dict"); fi
# One worker: the rest of the suite runs beside this test.
if ! "$binary" "${args[@]}" "$work/corpus" >"$work/run.log" 2>&1; then
  tail -n 60 "$work/run.log" >&2
  for f in "$work"/found/*; do
    [ -e "$f" ] || continue
    echo "failing input ($(basename "$f")), base64:" >&2
    base64 -w0 "$f" >&2; echo >&2
  done
  exit 1
fi
grep -E '^(#[0-9]+.*DONE|stat::)' "$work/run.log" | head -5 || true
