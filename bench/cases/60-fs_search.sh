# fs_search over the generated tree (every file reported: max_results above the file count)
# against rg with the same limits: depth 8, files up to 1,000,000 bytes, 10 matches per file,
# nothing skipped by name (hidden and ignored files searched). Both write their output to a
# file; rounds alternate.
fs_pattern=compute
fs_body="{\"path\":\"$tree\",\"pattern\":\"$fs_pattern\",\"max_results\":10000000}"
: > "$work/fs.bridge"; : > "$work/fs.rg"
for round in 1 2 3 4 5; do
  t0=$(ns_now)
  rg --no-config --no-ignore --hidden --no-messages --max-depth 8 --max-filesize 1000000 -m 10 -n \
    "$fs_pattern" "$tree" > "$work/rg.out" || true
  echo $(( ($(ns_now) - t0) / 1000000 )) >> "$work/fs.rg"
  t0=$(ns_now)
  post fs_search "$fs_body" > "$work/fs.json"
  echo $(( ($(ns_now) - t0) / 1000000 )) >> "$work/fs.bridge"
done
fs_b=$(median < "$work/fs.bridge"); fs_r=$(median < "$work/fs.rg")
fs_count=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["count"])' "$work/fs.json" 2>/dev/null || echo "?")
fs_rg_files=$(rg --no-config --no-ignore --hidden --no-messages --max-depth 8 --max-filesize 1000000 -l "$fs_pattern" "$tree" | wc -l)
t0=$(ns_now)
rg -j1 --no-config --no-ignore --hidden --no-messages --max-depth 8 --max-filesize 1000000 -m 10 -n "$fs_pattern" "$tree" > "$work/rg.out" || true
fs_r1=$(ms_since "$t0")
fs_ratio=$(calc 'a / b' -v a="$fs_b" -v b="$fs_r")
echo "fs_search: bridge $fs_b ms ($fs_count files), rg $fs_r ms ($fs_rg_files files), rg -j1 $fs_r1 ms; ratio $fs_ratio"
summary_row "fs_search over ${tree_files:-100000} files: time" "$fs_b ms" "$fs_r ms (rg)" "${fs_ratio}×" "≤ 1.0×" "$(met "$fs_ratio <= 1.0")"
section <<MD
## fs_search over the generated tree of ${tree_files:-?} files (pattern \`$fs_pattern\`; 5 runs each, alternating; medians; warm cache)

bridge: $fs_b ms, $fs_count files with matches (runs: $(tr '\n' ' ' < "$work/fs.bridge")ms).
rg (all cores): $fs_r ms, $fs_rg_files files with matches (runs: $(tr '\n' ' ' < "$work/fs.rg")ms); rg -j1 (one thread): $fs_r1 ms.
MD
