# /proxy/stream of 1 GiB from nginx against curl straight from nginx; curl is the client of both.
truncate -s 1G "$work/www/big1g.bin"
direct_url="http://127.0.0.1:$nginx_port/files/big1g.bin"
: > "$work/stream.direct"; : > "$work/stream.bridge"
for round in 1 2 3 4 5; do
  curl -s --noproxy '*' -o /dev/null -w '%{time_total} %{size_download}\n' "$direct_url" >> "$work/stream.direct"
  curl -s --noproxy '*' -o /dev/null -w '%{time_total} %{size_download}\n' -H 'Content-Type: application/json' \
    -d "{\"url\":\"$direct_url\"}" "http://127.0.0.1:$bridge_port/proxy/stream" >> "$work/stream.bridge"
done
st_d=$(cut -d' ' -f1 "$work/stream.direct" | median); st_b=$(cut -d' ' -f1 "$work/stream.bridge" | median)
st_size=$(cut -d' ' -f2 "$work/stream.bridge" | sort -u | tr '\n' ' ')
st_gbps_d=$(calc '1 / t' -v t="$st_d"); st_gbps_b=$(calc '1 / t' -v t="$st_b")
st_ratio=$(calc 'd / b' -v d="$st_d" -v b="$st_b")
echo "stream 1 GiB: bridge ${st_b}s, direct ${st_d}s, throughput ratio $st_ratio (bridge sizes: $st_size)"
summary_row "/proxy/stream 1 GiB: throughput" "$st_gbps_b GiB/s" "$st_gbps_d GiB/s (curl from nginx)" "${st_ratio}×" "≥ 0.8×" "$(met "$st_ratio >= 0.8")"
section <<MD
## /proxy/stream of 1 GiB from nginx (5 runs each, interleaved; median)

bridge: ${st_b} s ($st_gbps_b GiB/s, bytes received: $st_size); curl straight from nginx: ${st_d} s ($st_gbps_d GiB/s).
Runs (s): bridge $(cut -d' ' -f1 "$work/stream.bridge" | tr '\n' ' '); direct $(cut -d' ' -f1 "$work/stream.direct" | tr '\n' ' ').
MD
rm -f "$work/www/big1g.bin"
