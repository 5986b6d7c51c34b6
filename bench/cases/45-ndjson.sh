# NDJSON lines every 10 ms through /proxy/stream: the delay of each line from its writing upstream
# to its arrival at the client, read through the bridge and straight from the upstream at the
# same time (http_probe ndjson-serve / ndjson-read). Each figure is the median of three runs: a
# run's p99 is its third-worst line of 300, which one descheduled wake-up on a shared machine
# decides.
nd_lines=300
"$probe" ndjson-serve 0 "$nd_lines" 10 > "$work/nd.port" &
nd_pid=$!; extra_pids="${extra_pids:-} $nd_pid"
nd_port=
for _ in $(seq 100); do nd_port=$(head -n1 "$work/nd.port"); [ -n "$nd_port" ] && break; sleep 0.05; done
: > "$work/nd.out"
for round in 1 2 3; do
  "$probe" ndjson-read "$nd_lines" "$nd_port:GET /lines" \
    "$bridge_port:POST /proxy/stream {\"url\":\"http://127.0.0.1:$nd_port/lines\"}" >> "$work/nd.out" || echo "ndjson run $round incomplete" >&2
done
kill "$nd_pid" 2>/dev/null || true; wait "$nd_pid" 2>/dev/null || true
nd_val() { awk -v i="$1" -v k="$2" '$1 == i { for (f = 2; f <= NF; f++) { split($f, kv, "="); if (kv[1] == k) print kv[2] } }' "$work/nd.out" | median; }
nd_p99_d=$(nd_val 0 p99_us); nd_p99_b=$(nd_val 1 p99_us)
nd_p50_d=$(nd_val 0 p50_us); nd_p50_b=$(nd_val 1 p50_us)
nd_added=$(calc '(b - d) / 1000' -v b="$nd_p99_b" -v d="$nd_p99_d")
echo "ndjson: $(tr '\n' ';' < "$work/nd.out")"
summary_row "/proxy/stream NDJSON every 10 ms: added p99 per line" "$nd_p99_b µs" "$nd_p99_d µs (read straight)" "+$nd_added ms" "< +1 ms" "$(met "$nd_added < 1")"
section <<MD
## NDJSON lines every 10 ms through /proxy/stream ($nd_lines lines, 3 runs, both readers at once; medians of the runs)

Delay from the line's writing upstream to its arrival: through the bridge p50 $nd_p50_b µs, p99 $nd_p99_b µs;
straight from the upstream p50 $nd_p50_d µs, p99 $nd_p99_d µs. Added p99: **$nd_added ms**.

\`\`\`
$(sed 's/^0 /direct: /; s/^1 /bridge: /' "$work/nd.out")
\`\`\`
MD
