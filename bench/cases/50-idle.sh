# 1,000 idle keep-alive connections held open (each has served one request), then the /health
# load of above; against the same load without them. Memory per idle connection from the
# bridge's resident size before and after opening them.
idle_count=1000
start_bridge
: > "$work/idle.with"; : > "$work/idle.without"
idle_rss0=$(rss_kib "$bridge_pid"); idle_rss1=$idle_rss0; idle_ready=0
for round in 1 2; do
  wrk_run "http://127.0.0.1:$bridge_port/health" "${HEALTH_SECS:-5}" >> "$work/idle.without"
  "$probe" idle "$bridge_port" "$idle_count" > "$work/idle.ready" &
  idle_pid=$!; extra_pids="${extra_pids:-} $idle_pid"
  for _ in $(seq 200); do grep -q ready "$work/idle.ready" && break; sleep 0.05; done
  idle_ready=$(awk '{print $2}' "$work/idle.ready")
  sleep 0.5
  [ "$round" = 1 ] && idle_rss1=$(rss_kib "$bridge_pid")
  wrk_run "http://127.0.0.1:$bridge_port/health" "${HEALTH_SECS:-5}" >> "$work/idle.with"
  kill "$idle_pid" 2>/dev/null || true; wait "$idle_pid" 2>/dev/null || true
  sleep 0.5
done
i_with=$(cut -d' ' -f1 "$work/idle.with" | median); i_without=$(cut -d' ' -f1 "$work/idle.without" | median)
i_ratio=$(calc 'a / b' -v a="$i_with" -v b="$i_without")
i_per=$(calc '(b - a) / n' -v a="$idle_rss0" -v b="$idle_rss1" -v n="${idle_ready:-1}")
i_errors=$(grep -c ERR "$work/idle.with" || true)
echo "idle: $idle_ready held; with $i_with req/s, without $i_without req/s; ratio $i_ratio; $i_per KiB per idle connection"
summary_row "/health load with $idle_count idle keep-alive connections open: requests/s" "$i_with" "$i_without (without them)" "${i_ratio}×" "≥ 0.9×" "$(met "$i_ratio >= 0.9 && $idle_ready >= $idle_count && $i_errors == 0")"
summary_row "memory per idle connection" "$i_per KiB" "—" "—" "reported" "—"
section <<MD
## $idle_count idle keep-alive connections, then /health load (wrk -t4 -c64; 2 runs each, alternating; medians)

Idle connections the bridge kept open: **$idle_ready of $idle_count**. Requests/s with them: $i_with
(runs: $(cut -d' ' -f1,4 "$work/idle.with" | tr '\n' ';')); without: $i_without (runs: $(cut -d' ' -f1 "$work/idle.without" | tr '\n' ' ')).
Resident memory $idle_rss0 KiB before, $idle_rss1 KiB with them open: **$i_per KiB per idle connection**.
MD
