# Headless bridge at rest: resident memory once start-up has settled, and the time from exec to
# the "listening on" line with the local stand-in cloud (nginx answers the registration).
start_bridge
sleep 2
rest_kib=$(rss_kib "$bridge_pid")
stop_bridge
# The identity already exists (the first start wrote it), as on every start after the first.
startup_line=$(bridge_env "$probe" startup 15 "$build/nimo-bridge")
startup_p50=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<< "$startup_line")
start_bridge
rest_mib=$(calc 'k / 1024' -v k="$rest_kib")
echo "at rest: ${rest_mib} MiB resident; exec to listening: $startup_line"
summary_row "headless at rest: resident memory" "$rest_mib MiB" "—" "—" "≤ 10 MiB" "$(met "$rest_mib <= 10")"
summary_row "exec to \"listening\" (median of 15)" "$startup_p50 ms" "—" "—" "≤ 50 ms" "$(met "$startup_p50 <= 50")"
section <<MD
## Headless bridge at rest

Resident memory (VmRSS) 2 s after start: **$rest_mib MiB** ($rest_kib KiB).
Exec to the "listening on" line, 15 starts with the identity already on disk and the cloud
stand-in on loopback: $startup_line.
MD
