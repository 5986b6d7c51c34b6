# download_model_to_path of 2 GiB from nginx against curl -o, both writing to the same disk;
# rounds alternate. Peak memory: the bridge's VmHWM against its resident size before.
truncate -s 2G "$work/www/big2g.bin"
dl_url="http://127.0.0.1:$nginx_port/files/big2g.bin"
start_bridge
sleep 0.5
dl_rss0=$(rss_kib "$bridge_pid"); reset_hwm "$bridge_pid"
: > "$work/dl.curl"; : > "$work/dl.bridge"; dl_ok=yes
for round in 1 2 3; do
  t0=$(ns_now); curl -s --noproxy '*' -o "$work/dl-curl.bin" "$dl_url"; sync "$work/dl-curl.bin" 2>/dev/null || true
  ms_since "$t0" >> "$work/dl.curl"; rm -f "$work/dl-curl.bin"
  t0=$(ns_now)
  post download_model_to_path "{\"url\":\"$dl_url\",\"path\":\"$work/dl-bridge.bin\",\"id\":\"bench$round\"}" > /dev/null
  until post download_progress '{}' | grep -Eq "\"id\":\"bench$round\"[^}]*\"status\":\"(done|error|cancelled)\""; do sleep 0.02; done
  sync "$work/dl-bridge.bin" 2>/dev/null || true
  ms_since "$t0" >> "$work/dl.bridge"
  [ "$(stat -c %s "$work/dl-bridge.bin" 2>/dev/null || echo 0)" = $((2 * 1024 * 1024 * 1024)) ] || dl_ok=no
  rm -f "$work/dl-bridge.bin"
done
dl_hwm=$(hwm_kib "$bridge_pid")
dl_b=$(median < "$work/dl.bridge"); dl_c=$(median < "$work/dl.curl")
# The worst run of the bridge against the median of curl's: the target holds in every run.
dl_worst=$(calc 'c / b' -v c="$dl_c" -v b="$(highest < "$work/dl.bridge")")
dl_ratio=$(calc 'c / b' -v c="$dl_c" -v b="$dl_b")
dl_growth=$(( dl_hwm - dl_rss0 ))
echo "download 2 GiB: bridge $dl_b ms, curl -o $dl_c ms; ratio $dl_ratio (worst run $dl_worst); resident $dl_rss0 KiB before, peak $dl_hwm KiB; complete: $dl_ok"
summary_row "download of 2 GiB: throughput" "$(calc '2048000 / t' -v t="$dl_b") MiB/s" "$(calc '2048000 / t' -v t="$dl_c") MiB/s (curl -o)" "${dl_ratio}× (worst run ${dl_worst}×)" "≥ 0.95× in every run" "$(met "$dl_worst >= 0.95")"
summary_row "download of 2 GiB: peak memory growth" "+$dl_growth KiB" "—" "—" "flat" "$(met "$dl_growth < 16384")"
section <<MD
## Download of 2 GiB from nginx (download_model_to_path, polled every 20 ms, against curl -o; 3 runs each, alternating; median; each file synced before the clock stops)

bridge: $dl_b ms (runs: $(tr '\n' ' ' < "$work/dl.bridge")); curl -o: $dl_c ms (runs: $(tr '\n' ' ' < "$work/dl.curl")); complete files: $dl_ok.
Bridge resident memory before: $dl_rss0 KiB; peak during the downloads (VmHWM, reset before): $dl_hwm KiB (+$dl_growth KiB).
MD
rm -f "$work/www/big2g.bin"
