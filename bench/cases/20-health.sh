# GET /health under keep-alive load: the bridge against nginx answering the same bytes with
# `return 200`. wrk: 4 threads, 64 connections; rounds alternate which side goes first.
health_secs=${HEALTH_SECS:-5}
: > "$work/health.bridge"; : > "$work/health.nginx"
for round in 1 2 3; do
  if [ $((round % 2)) -eq 1 ]; then order="bridge nginx"; else order="nginx bridge"; fi
  for side in $order; do
    if [ "$side" = bridge ]; then port=$bridge_port; else port=$nginx_port; fi
    wrk_run "http://127.0.0.1:$port/health" "$health_secs" >> "$work/health.$side"
  done
done
h_rps_b=$(cut -d' ' -f1 "$work/health.bridge" | median); h_rps_n=$(cut -d' ' -f1 "$work/health.nginx" | median)
h_p99_b=$(cut -d' ' -f3 "$work/health.bridge" | median); h_p99_n=$(cut -d' ' -f3 "$work/health.nginx" | median)
h_p50_b=$(cut -d' ' -f2 "$work/health.bridge" | median); h_p50_n=$(cut -d' ' -f2 "$work/health.nginx" | median)
rps_ratio=$(calc 'b / n' -v b="$h_rps_b" -v n="$h_rps_n")
p99_ratio=$(calc 'b / n' -v b="$h_p99_b" -v n="$h_p99_n")
echo "health: bridge $h_rps_b req/s p99 $h_p99_b ms; nginx $h_rps_n req/s p99 $h_p99_n ms; ratios $rps_ratio / $p99_ratio"
summary_row "GET /health, wrk 4 threads × 64 connections: requests/s" "$h_rps_b" "$h_rps_n (nginx)" "${rps_ratio}×" "≥ 0.8×" "$(met "$rps_ratio >= 0.8")"
summary_row "GET /health: p99 latency" "$h_p99_b ms" "$h_p99_n ms (nginx)" "${p99_ratio}×" "≤ 1×" "$(met "$p99_ratio <= 1")"
section <<MD
## GET /health under load (wrk -t4 -c64, ${health_secs} s per run, 3 runs per side, alternating; medians)

| | requests/s | p50 | p99 |
|---|---|---|---|
| bridge | $h_rps_b | $h_p50_b ms | $h_p99_b ms |
| nginx \`return 200\` (same body) | $h_rps_n | $h_p50_n ms | $h_p99_n ms |

Each run (requests/s, p50 ms, p99 ms): bridge $(tr '\n' ';' < "$work/health.bridge" | sed 's/;$//;s/;/; /g'); nginx $(tr '\n' ';' < "$work/health.nginx" | sed 's/;$//;s/;/; /g').
MD
