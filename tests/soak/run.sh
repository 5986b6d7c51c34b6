#!/bin/sh
# The long form of the load and fault tests: the end-to-end load and fault tests again with
# large sizes, then a mixed load for SOAK_SECONDS (default 600) that watches the bridge's
# memory and descriptors over time. Every size below can be overridden from the environment.
#
#   tests/soak/run.sh [build folder]      (make soak)
set -eu

build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=$(cd "$build" && pwd)/nimo-bridge
[ -x "$binary" ] || { echo "run.sh: no bridge binary at $binary" >&2; exit 2; }

export NIMO_BRIDGE_BIN="$binary"
export PYTHONPATH="$root/tests/fakes:$root/tests/e2e"
export LOAD_CONNECTIONS="${LOAD_CONNECTIONS:-3000}"
export LOAD_ROUNDS="${LOAD_ROUNDS:-10}"
export LOAD_STREAMS="${LOAD_STREAMS:-100}"
export LOAD_STREAM_KIB="${LOAD_STREAM_KIB:-32768}"
export LOAD_TASKS="${LOAD_TASKS:-200}"
export LOAD_TASK_ROUNDS="${LOAD_TASK_ROUNDS:-5}"
export LOAD_LORIS="${LOAD_LORIS:-1500}"
export LOAD_LORIS_WAIT_HEAD_LIMIT="${LOAD_LORIS_WAIT_HEAD_LIMIT:-1}"
export FAULT_KILLS="${FAULT_KILLS:-50}"
export FAULT_IDENTITY_KILLS="${FAULT_IDENTITY_KILLS:-50}"
export FAULT_DEATHS="${FAULT_DEATHS:-10}"
export SOAK_SECONDS="${SOAK_SECONDS:-600}"

cd "$root/tests/e2e"
status=0
echo "== load and fault tests, long sizes"
./isolated.sh python3 -m unittest -v test_load test_faults || status=1
echo "== mixed load for $SOAK_SECONDS s"
./isolated.sh python3 "$root/tests/soak/mixed_load.py" || status=1
[ "$status" -eq 0 ] && echo "soak: passed" || echo "soak: FAILED"
exit "$status"
