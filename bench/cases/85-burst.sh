# Memory given back after a burst: a fresh bridge's resident size before a burst of uploads that
# never end (HTTP/2 connections each pushing DATA on a few POST streams as far as the windows let
# them, and HTTP/1.1 uploads one byte short of their Content-Length; bench/burst_client.py), its
# peak during the burst (VmHWM, reset before), and its resident size each second after every
# client of the burst has been cut, up to 10 s. Two bursts, one after the other: the first moves
# the allocator's thresholds to where a bridge that has been in use has them (glibc serves large
# blocks from its heaps instead of mapping each once one has been freed), so the second shows
# what such a bridge keeps.
burst_h2=${BURST_H2:-300}; burst_streams=${BURST_STREAMS:-3}; burst_h1=${BURST_H1:-300}
burst_body=${BURST_BODY:-2000000}; burst_rounds=${BURST_ROUNDS:-2}
burst_mib() { calc 'k / 1024' -v k="$1"; }
start_bridge
sleep 1
burst_rss0=$(rss_kib "$bridge_pid")
: > "$work/burst.rounds"; burst_worst=0; burst_peak=0
for round in $(seq "$burst_rounds"); do
  reset_hwm "$bridge_pid"
  python3 "$here/burst_client.py" --port "$bridge_port" --h2 "$burst_h2" --h2-streams "$burst_streams" \
    --h1 "$burst_h1" --body "$burst_body" > "$work/burst.out"
  hwm=$(hwm_kib "$bridge_pid")
  after=""
  for second in 1 2 3 4 5 6 7 8 9 10; do
    sleep 1
    after="$after $(rss_kib "$bridge_pid")"
  done
  rss10=${after##* }
  [ "$rss10" -gt "$burst_worst" ] && burst_worst=$rss10
  [ "$hwm" -gt "$burst_peak" ] && burst_peak=$hwm
  echo "$round $hwm $rss10 $(grep '^pushed' "$work/burst.out" | cut -d' ' -f2-) |$after" >> "$work/burst.rounds"
  echo "burst $round: resident $burst_rss0 KiB before the first, peak $hwm KiB, $rss10 KiB 10 s after ($(grep '^pushed' "$work/burst.out"))"
done
burst_last=$(tail -n1 "$work/burst.rounds" | cut -d' ' -f3)
summary_row "bursts of $burst_h2 HTTP/2 connections × $burst_streams uploads and $burst_h1 HTTP/1.1 uploads: resident memory 10 s after (the last of $burst_rounds; worst)" \
  "$(burst_mib "$burst_last") MiB ($(burst_mib "$burst_worst") MiB)" "$(burst_mib "$burst_rss0") MiB (before the first)" "—" "< 64 MiB after each" "$(met "$burst_worst < 65536")"
summary_row "the same bursts: peak resident memory" "$(burst_mib "$burst_peak") MiB" "—" "—" "reported" "—"
{
  cat <<MD
## Memory given back after a burst ($burst_rounds bursts of $burst_h2 HTTP/2 connections × $burst_streams POST streams and $burst_h1 HTTP/1.1 uploads, $burst_body bytes each, never ending)

A fresh bridge, $(burst_mib "$burst_rss0") MiB resident before the first burst. Each upload pushes its bytes as far as the
bridge takes them (the HTTP/2 windows, the HTTP/1.1 socket) and ends neither its stream nor its
body; once every one has pushed all or stood still for 1 s, the burst stands for 1 s and every
connection is cut at once (bench/burst_client.py). Then 10 s pass before the next burst. Target:
resident memory under 64 MiB 10 s after each burst: $(met "$burst_worst < 65536").

| burst | peak (VmHWM, reset before) | 10 s after the cut | each second after the cut (KiB) | what the clients pushed |
|---|---|---|---|---|
MD
  while read -r round hwm rss10 rest; do
    echo "| $round | $(burst_mib "$hwm") MiB | **$(burst_mib "$rss10") MiB** |${rest#*|} | ${rest%% |*} |"
  done < "$work/burst.rounds"
} | section
