# Headless bridge at rest: resident memory 2 s after start, and where it goes, so that a miss
# shows its cause (smaps_rollup for anonymous against file-backed pages, smaps for the biggest
# mappings, the thread count).
# A bridge still waiting to be paired registers at every start, which loads the HTTP client
# (libcurl with its TLS libraries) before it listens: measured first and reported beside the
# figure of a paired bridge, whose starts skip the registration.
start_bridge
sleep 2
unpaired_mib=$(calc 'k / 1024' -v k="$(rss_kib "$bridge_pid")")
mark_paired
start_bridge
grep -q "bridge already paired" "$work/bridge.log" || { say "the bridge did not take the identity as paired"; exit 1; }
sleep 2
rest_kib=$(rss_kib "$bridge_pid")
read -r rest_rss rest_anon rest_file rest_pss_file < <(smaps_totals "$bridge_pid")
rest_threads=$(threads_of "$bridge_pid")
rest_files=$(mapped_files "$bridge_pid")
read -r rest_anon_files rest_anon_other < <(smaps_anon_split "$bridge_pid")
smaps_biggest "$bridge_pid" 12 > "$work/rest.biggest"
rest_mib=$(calc 'k / 1024' -v k="$rest_kib")
mib() { calc 'k / 1024' -v k="$1"; }
rest_top=$(awk '$4 != "[anonymous]" && $4 != "[heap]" {n = split($4, p, "/"); printf "%s%s %.1f MiB", (i++ ? ", " : ""), p[n], $1 / 1024} i == 3 {exit}' "$work/rest.biggest")
rest_cause="$(mib "$rest_file") MiB file-backed pages of $rest_files mapped files (biggest: $rest_top), $(mib "$rest_anon") MiB anonymous ($(mib "$rest_anon_files") MiB of it inside those files), $rest_threads threads"
echo "at rest: ${rest_mib} MiB resident: $rest_cause"
if awk "BEGIN { exit !($rest_mib <= 10) }"; then rest_met=yes; else rest_met="**no**: $rest_cause"; fi
summary_row "headless at rest, 2 s after start, paired: resident memory" "$rest_mib MiB" "—" "—" "≤ 10 MiB" "$rest_met"
summary_row "the same, unpaired (registers at every start)" "$unpaired_mib MiB" "—" "—" "reported" "—"
{
  cat <<MD
## Headless bridge at rest

Resident memory (VmRSS) 2 s after start (no window, a paired identity on disk, the cloud
stand-in on loopback): **$rest_mib MiB** ($rest_kib KiB); target ≤ 10 MiB: $rest_met.
An unpaired bridge, which registers at every start and so loads libcurl, OpenSSL and their
libraries before it listens: $unpaired_mib MiB.

Where it goes (\`/proc/PID/smaps_rollup\`): $(mib "$rest_anon") MiB anonymous, of which
$(mib "$rest_anon_files") MiB lie in the mapped files' own pieces (their written data and
relocations) and $(mib "$rest_anon_other") MiB in the heap, thread stacks and other unnamed
mappings; $(mib "$rest_file") MiB pages of mapped files ($(mib "$rest_pss_file") MiB of them when pages shared with other processes are
divided among them, PSS). The process maps $rest_files distinct files and runs $rest_threads threads.

The biggest mappings (\`/proc/PID/smaps\`, the pieces of each file summed):

| mapping | resident | of which anonymous | pieces |
|---|---|---|---|
MD
  awk '{ name = $4; for (i = 5; i <= NF; i++) name = name " " $i
         printf "| `%s` | %.1f MiB | %.1f MiB | %d |\n", name, $1 / 1024, $2 / 1024, $3 }' "$work/rest.biggest"
} | section
