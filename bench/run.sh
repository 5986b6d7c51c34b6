#!/usr/bin/env bash
# The benchmark suite: each figure of the bridge beside its baseline, measured in the same run.
# Writes bench/RESULTS.md. Never part of `make test`.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?build folder}"
work="$(mktemp -d /tmp/bridge-bench-XXXXXX)"
trap 'rm -rf "$work"; [ -n "${bridge_pid:-}" ] && kill -INT "$bridge_pid" 2>/dev/null || true' EXIT
results="$here/RESULTS.md"
ms() { date +%s%N; }

{
  echo "# Benchmark results"
  echo
  echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), $(uname -sr); $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo
} > "$results"

# --- repository map against a plain walk of the same tree --------------------------------
tree="$work/tree"
python3 "$here/gen_repo_tree.py" "$tree" 100000 > /dev/null
files=$(find "$tree" -type f | wc -l)
"$build/repo_map_bench" "$tree" 1 > /dev/null  # warm the page cache for both sides
walk_best=999999; map_best=999999
for _ in 1 2 3; do
  t0=$(ms); find "$tree" -type f | wc -l > /dev/null; t1=$(ms)
  walk=$(( (t1 - t0) / 1000000 )); [ "$walk" -lt "$walk_best" ] && walk_best=$walk
  run=$("$build/repo_map_bench" "$tree" 1 | awk '/^run 0:/ {print int($3)}')
  [ "$run" -lt "$map_best" ] && map_best=$run
done
ratio=$(awk -v a="$map_best" -v b="$walk_best" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }')
echo "repo_map over $files files: ${map_best} ms; find: ${walk_best} ms; ratio ${ratio}x"
{
  echo "## repo_map over a generated tree of $files files (best of 3, warm cache)"
  echo
  echo "| bridge | baseline (find -type f) | ratio |"
  echo "|---|---|---|"
  echo "| ${map_best} ms | ${walk_best} ms | ${ratio}x |"
  echo
} >> "$results"

# --- a 2 GiB download against curl -o ---------------------------------------------------
size=$((2 * 1024 * 1024 * 1024))
mkdir -p "$work/www"
truncate -s "$size" "$work/www/big.bin"
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" 47790 > /dev/null 2>&1 &
server_pid=$!
trap 'rm -rf "$work"; kill "$server_pid" 2>/dev/null || true; [ -n "${bridge_pid:-}" ] && kill -INT "$bridge_pid" 2>/dev/null || true' EXIT
sleep 0.5
url="http://127.0.0.1:47790/big.bin"

t0=$(ms); curl -s --noproxy '*' -o "$work/curl.bin" "$url"; t1=$(ms)
curl_ms=$(( (t1 - t0) / 1000000 )); rm -f "$work/curl.bin"

mkdir -p "$work/home"
HOME="$work/home" NIMO_BRIDGE_NO_WINDOW=1 TAVRA_CLOUD_URL=http://127.0.0.1:9 NO_COLOR=1 \
  "$build/nimo-bridge" > "$work/bridge.log" 2>&1 &
bridge_pid=$!
for _ in $(seq 100); do grep -q listening "$work/bridge.log" 2>/dev/null && break; sleep 0.05; done
post() { curl -s --noproxy '*' -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:47711/cmd/$1"; }
t0=$(ms)
post download_model_to_path "{\"url\":\"$url\",\"path\":\"$work/bridge.bin\",\"id\":\"bench\"}" > /dev/null
while ! post download_progress '{}' | grep -q '"status":"\(done\|error\|cancelled\)"'; do sleep 0.02; done
t1=$(ms)
bridge_ms=$(( (t1 - t0) / 1000000 ))
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$bridge_pid/status")
post download_progress '{}' | grep -q '"status":"done"' || echo "download did not finish cleanly"
ratio=$(awk -v b="$bridge_ms" -v c="$curl_ms" 'BEGIN { printf "%.2f", c / (b > 0 ? b : 1) }')
echo "download of 2 GiB: bridge ${bridge_ms} ms, curl -o ${curl_ms} ms; throughput ratio ${ratio}x; peak RSS ${peak_kib} KiB"
{
  echo "## Download of 2 GiB from a local server"
  echo
  echo "| bridge | baseline (curl -o) | throughput ratio | bridge peak RSS |"
  echo "|---|---|---|---|"
  echo "| ${bridge_ms} ms | ${curl_ms} ms | ${ratio}x | ${peak_kib} KiB |"
} >> "$results"
echo "wrote $results"
