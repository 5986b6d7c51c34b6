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
