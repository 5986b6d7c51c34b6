# A command round trip against the cheapest route: POST /cmd/get_ollama_host against GET /health,
# one keep-alive connection each, requests taking turns (http_probe latency).
cmd_out=$("$probe" latency "$bridge_port" 20000 "POST /cmd/get_ollama_host {}" "GET /health")
cmd_p50=$(awk '$1 == 0 { sub("p50_us=", "", $2); print $2 }' <<< "$cmd_out")
hl_p50=$(awk '$1 == 1 { sub("p50_us=", "", $2); print $2 }' <<< "$cmd_out")
cmd_ratio=$(calc 'a / b' -v a="$cmd_p50" -v b="$hl_p50")
echo "cmd: $cmd_out"
summary_row "POST /cmd/get_ollama_host: p50 latency" "$cmd_p50 µs" "$hl_p50 µs (GET /health)" "${cmd_ratio}×" "≤ 1.5×" "$(met "$cmd_ratio <= 1.5")"
section <<MD
## POST /cmd/get_ollama_host against GET /health (20000 each, interleaved, one keep-alive connection each)

\`\`\`
get_ollama_host: $(sed -n 1p <<< "$cmd_out" | cut -d' ' -f2-)
/health:         $(sed -n 2p <<< "$cmd_out" | cut -d' ' -f2-)
\`\`\`
MD
