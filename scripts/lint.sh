#!/usr/bin/env bash
# The project's two code checks: `lint.sh format` (clang-format finds nothing to change in src/ and
# tests/) and `lint.sh tidy [build folder]` (clang-tidy's checks, listed in .clang-tidy, find
# nothing in src/; it reads the compile commands of a configured build, "build" by default).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  format)
    git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' |
      xargs -0 clang-format --dry-run --Werror
    ;;
  tidy)
    build=${2:-build}
    # Some sources are compiled twice (the fuzz targets build their own copies): each is checked
    # once, as the bridge's own target compiles it.
    commands=$(mktemp -d)
    trap 'rm -rf "$commands"' EXIT
    python3 - "$build/compile_commands.json" "$commands/compile_commands.json" <<'PY'
import json, sys
seen, kept = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        kept.append(entry)
json.dump(kept, open(sys.argv[2], "w"))
PY
    # Debian 12's clang reads libstdc++ 12's <expected> only in this mode and at this concepts
    # level (undefined first, so that it is not reported as redefined).
    run-clang-tidy-16 -p "$commands" -j "$(nproc)" -quiet -extra-arg=-std=c++2b \
      -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
      "$PWD/src/.*\.cpp\$"
    ;;
  *)
    echo "usage: $0 format | tidy [build folder]" >&2
    exit 2
    ;;
esac
