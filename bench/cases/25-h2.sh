# HTTP/2 with prior knowledge: /health with h2load, 100 concurrent streams per connection.
h2out=$(h2load -n 200000 -c 4 -t 4 -m 100 "http://127.0.0.1:$bridge_port/health" 2>&1)
h2_rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<< "$h2out")
h2_ok=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<< "$h2out")
h2_ratio=$(calc 'a / b' -v a="${h2_rps:-0}" -v b="${h_rps_b:-1}")
echo "h2: $h2_rps req/s ($h2_ok succeeded)"
summary_row "HTTP/2 /health, h2load 4 connections × 100 streams: requests/s" "$h2_rps" "${h_rps_b:-?} (HTTP/1.1 above)" "${h2_ratio}×" "reported" "—"
section <<MD
## HTTP/2 /health (h2load -n 200000 -c 4 -t 4 -m 100)

$h2_rps requests/s, $h2_ok of 200000 succeeded; HTTP/1.1 figure above: ${h_rps_b:-?} requests/s.
MD
