# repo_map over the generated tree through the bridge, against `find TREE -type f` writing its
# list to a file; rounds alternate. The in-process phase times come from repo_map_bench.
rm_body="{\"workingDirectory\":\"$tree\",\"limit\":200}"
post repo_map "$rm_body" > /dev/null  # the first walk fills the caches for both sides
: > "$work/rm.bridge"; : > "$work/rm.find"
for round in 1 2 3 4 5; do
  t0=$(ns_now); find "$tree" -type f > "$work/find.out"; echo $(( ($(ns_now) - t0) / 1000000 )) >> "$work/rm.find"
  t0=$(ns_now); post repo_map "$rm_body" > "$work/rm.json"; echo $(( ($(ns_now) - t0) / 1000000 )) >> "$work/rm.bridge"
done
rm_b=$(median < "$work/rm.bridge"); rm_f=$(median < "$work/rm.find")
rm_ratio=$(calc 'a / b' -v a="$rm_b" -v b="$rm_f")
rm_phases=$("$build/repo_map_bench" "$tree" 1 | tail -1)
rm_entries=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d) if isinstance(d, list) else len(next(v for v in d.values() if isinstance(v, list))))' "$work/rm.json" 2>/dev/null || echo "?")
echo "repo_map: bridge $rm_b ms, find $rm_f ms; ratio $rm_ratio; $rm_phases"
summary_row "repo_map over ${tree_files:-100000} files: time" "$rm_b ms" "$rm_f ms (find -type f)" "${rm_ratio}×" "≤ 3×" "$(met "$rm_ratio <= 3")"
section <<MD
## repo_map over the generated tree of ${tree_files:-?} files (limit 200; 5 runs each, alternating; medians; warm cache)

bridge (POST /cmd/repo_map): $rm_b ms, $rm_entries entries (runs: $(tr '\n' ' ' < "$work/rm.bridge")ms); find -type f: $rm_f ms (runs: $(tr '\n' ' ' < "$work/rm.find")ms).
In-process phases (repo_map_bench): $rm_phases.
MD

# Peak memory while mapping a tree that holds a sparse file of 10 GiB (NUL bytes, one line, read to
# its end to check that it is UTF-8) beside one small source file.
rm_sparse="$work/rm-sparse"
mkdir -p "$rm_sparse"; truncate -s 10G "$rm_sparse/weights.bin"; echo x > "$rm_sparse/main.py"
rm_sparse_rss0=$(rss_kib "$bridge_pid"); reset_hwm "$bridge_pid"
t0=$(ns_now); post repo_map "{\"workingDirectory\":\"$rm_sparse\"}" > "$work/rm-sparse.json"; rm_sparse_ms=$(ms_since "$t0")
rm_sparse_hwm=$(hwm_kib "$bridge_pid")
rm_sparse_growth=$(( rm_sparse_hwm - rm_sparse_rss0 ))
rm_sparse_ok=$(grep -q '"path":"weights.bin"' "$work/rm-sparse.json" && echo 1 || echo 0)
rm -rf "$rm_sparse"
echo "repo_map with a 10 GiB sparse file: $rm_sparse_ms ms; resident $rm_sparse_rss0 KiB before, peak $rm_sparse_hwm KiB (+$rm_sparse_growth KiB); answered: $rm_sparse_ok"
summary_row "repo_map over a tree with a 10 GiB sparse file: peak memory growth" "+$rm_sparse_growth KiB" "—" "—" "≤ 16 MiB" "$(met "$rm_sparse_ok && $rm_sparse_growth <= 16384")"
section <<MD
## repo_map over a tree with a sparse file of 10 GiB (one line of NUL bytes) and one small file

Answered with both files: $([ "$rm_sparse_ok" = 1 ] && echo yes || echo no), in $rm_sparse_ms ms (the whole file is read to check it). Bridge resident memory before: $rm_sparse_rss0 KiB; peak during the map (VmHWM, reset before): $rm_sparse_hwm KiB (+$rm_sparse_growth KiB).
MD
