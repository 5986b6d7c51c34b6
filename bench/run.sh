#!/usr/bin/env bash
# The benchmark suite: each figure of the bridge beside its baseline, measured in the same run,
# side by side. Writes bench/RESULTS.md. Never part of `make test`.
#
#   bench/run.sh BUILD_DIR [CASE...]
#
# CASEs are the names of the scripts in bench/cases (without number and .sh, e.g. `health`);
# with none, every case runs in order. The bridge binds its fixed port 47711; nginx and the
# other local upstreams use 47780-47799 on loopback. Nothing leaves the machine.
#
# BENCH_ISOLATE=1 runs the suite in a network namespace of its own (unshare -n, where the
# system allows it), so that port 47711 is free whatever else runs on this machine; the
# figures are the same loopback either way.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/run.sh BUILD_DIR [CASE...]}" && pwd)"
shift
"$here/install-tools.sh"
if [ "${BENCH_ISOLATE:-}" = 1 ] && [ -z "${BENCH_ISOLATED:-}" ]; then
  if unshare -n true 2>/dev/null; then
    export BENCH_ISOLATED=1
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$0" "$build" "$@"
  fi
  echo "BENCH_ISOLATE: no network namespace here (unshare -n refused); running on this machine's loopback" >&2
fi

work="$(mktemp -d /tmp/bridge-bench-XXXXXX)"
nginx_pid=
bridge_pid=
cleanup() {
  local status=$?
  set +e
  stop_bridge 2>/dev/null
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  # shellcheck disable=SC2086
  [ -n "${extra_pids:-}" ] && kill $extra_pids 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/lib.sh
source "$here/lib.sh"

for tool in "$build/nimo-bridge" "$build/http_probe" "$build/repo_map_bench"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first (make bench builds everything)" >&2; exit 1; }
done
if curl -s --noproxy '*' -o /dev/null --max-time 1 "http://127.0.0.1:$bridge_port/health"; then
  echo "port $bridge_port is in use: stop the running bridge first, or run with BENCH_ISOLATE=1" >&2; exit 1
fi

: > "$work/summary.md"
: > "$work/sections.md"
start_nginx
start_bridge
nginx_health_like_bridge

cases=("$@")
started=$(ns_now)
for script in "$here"/cases/[0-9]*.sh; do
  name=$(basename "$script" .sh); name=${name#*-}
  if [ ${#cases[@]} -gt 0 ] && [[ ! " ${cases[*]} " == *" $name "* ]]; then continue; fi
  say "--- $name"
  t0=$(ns_now)
  # shellcheck source=/dev/null
  source "$script"
  say "--- $name took $(( $(ms_since "$t0") / 1000 )) s"
done
stop_bridge

results="$here/RESULTS.md"
{
  echo "# Benchmark results"
  echo
  echo "Written by \`make bench\` (bench/run.sh); the notes at the end are kept by hand in bench/NOTES.md."
  echo
  cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
  echo "Machine: $(nproc) cores ($cpu), $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), $(uname -sr); load average at the end $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%dT%H:%M:%SZ); suite took $(( $(ms_since "$started") / 1000 )) s"
  echo
  echo "Bridge build: \`$(basename "$build")\` ($(grep -m1 CMAKE_BUILD_TYPE: "$build/CMakeCache.txt" | cut -d= -f2)); nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') with $nginx_workers workers, the bridge with its $(nproc) workers (both one per core)."
  echo
  echo "Ratios are bridge ÷ baseline, both measured in the same run, interleaved; see each section for how."
  echo
  echo "| what | bridge | baseline | ratio | target | met |"
  echo "|---|---|---|---|---|---|"
  cat "$work/summary.md"
  echo
  cat "$work/sections.md"
  [ -f "$here/NOTES.md" ] && cat "$here/NOTES.md"
} > "$results.tmp"
if [ ${#cases[@]} -eq 0 ]; then
  mv "$results.tmp" "$results"
  echo "wrote $results"
else
  # A partial run does not replace the whole suite's results.
  cat "$results.tmp"; rm -f "$results.tmp"
fi
