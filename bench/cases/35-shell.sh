# shell_execute of `true` against spawning `bash -c true` directly (the bridge runs bash too),
# taking turns request by request.
sh_out=$("$probe" latency "$bridge_port" 1000 'POST /cmd/shell_execute {"command":"true"}' "EXEC bash -c true")
sh_b=$(awk '$1 == 0 { sub("p50_us=", "", $2); print $2 }' <<< "$sh_out")
sh_d=$(awk '$1 == 1 { sub("p50_us=", "", $2); print $2 }' <<< "$sh_out")
sh_added=$(calc '(a - b) / 1000' -v a="$sh_b" -v b="$sh_d")
echo "shell: $sh_out"
summary_row "shell_execute \`true\`: added p50 latency" "$(calc 'a / 1000' -v a="$sh_b") ms" "$(calc 'a / 1000' -v a="$sh_d") ms (bash -c true)" "+$sh_added ms" "≤ +2 ms" "$(met "$sh_added <= 2")"
section <<MD
## shell_execute of \`true\` against \`bash -c true\` spawned directly (1000 each, interleaved)

\`\`\`
shell_execute:  $(sed -n 1p <<< "$sh_out" | cut -d' ' -f2-)
bash -c true:   $(sed -n 2p <<< "$sh_out" | cut -d' ' -f2-)
\`\`\`
Added latency at the median: **$sh_added ms**.
MD
