# The generated tree that fs_search and repo_map walk. Generating it takes a while, so it is
# kept between runs under $BENCH_CACHE (default /var/tmp/bridge-bench-cache), keyed by the
# generator's content; the same seed gives the same tree.
bench_cache="${BENCH_CACHE:-/var/tmp/bridge-bench-cache}"
tree="$bench_cache/tree-100000-$(md5sum "$here/gen_repo_tree.py" | cut -c1-12)"
if [ ! -f "$tree.done" ]; then
  rm -rf "$tree"; mkdir -p "$bench_cache"
  t0=$(ns_now)
  python3 "$here/gen_repo_tree.py" "$tree" 100000 > /dev/null
  touch "$tree.done"
  say "generated the tree in $(( $(ms_since "$t0") / 1000 )) s"
fi
tree_files=$(find "$tree" -type f | wc -l)
