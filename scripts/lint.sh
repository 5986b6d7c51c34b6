#!/usr/bin/env bash
# The project's code checks: `lint.sh format` (clang-format finds nothing to change in src/ and
# tests/, and no error is rebuilt from its message text, see below), `lint.sh tidy [build folder]` (clang-tidy's checks, listed in .clang-tidy, find nothing
# in src/) and `lint.sh iwyu [build folder]` (include-what-you-use finds no include in src/ to
# remove). The last two read the compile commands of a configured build, "build" by default.
set -euo pipefail
cd "$(dirname "$0")/.."

# Some sources are compiled twice (the fuzz targets build their own copies): each is checked once,
# as the bridge's own target compiles it. Writes $2/compile_commands.json from the build $1's.
# A build of eight files to a unit (BRIDGE_UNITY) has no command for most sources: it is refused.
one_command_per_source() {
  python3 - "$1/compile_commands.json" "$2/compile_commands.json" <<'PY'
import json, sys
seen, kept = set(), []
entries = json.load(open(sys.argv[1]))
if any("/Unity/unity_" in entry["file"] for entry in entries):
    sys.exit(f"{sys.argv[1]}: a build of several files to a unit (BRIDGE_UNITY); "
             "configure one without it for the checks")
for entry in entries:
    if entry["file"] not in seen:
        seen.add(entry["file"])
        kept.append(entry)
json.dump(kept, open(sys.argv[2], "w"))
PY
}

case "${1:-}" in
  format)
    git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' |
      xargs -0 clang-format --dry-run --Werror
    # An error given context is `std::unexpected(x.error().context("what"))`, which keeps its kind
    # and system error number; `fail("what: {}", x.error().message)` would keep only the text.
    git ls-files -z 'src/*.cpp' 'src/*.h' | xargs -0 perl -0777 -ne '
      while (/\bfail(?:_as)?\(\s*(?:[\w:]+,\s*)?(?=")(?:[^;"]|"(?:[^"\\]|\\.)*")*?\berror\(\)\.message\)/g) {
        my $line = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
        print "$ARGV:$line: context rebuilt from an error message; use error().context(...)\n";
        $found = 1;
      }
      END { exit($found ? 1 : 0) }'
    ;;
  tidy)
    build=${2:-build}
    commands=$(mktemp -d)
    trap 'rm -rf "$commands"' EXIT
    one_command_per_source "$build" "$commands"
    # Debian 12's clang reads libstdc++ 12's <expected> only in this mode and at this concepts
    # level (undefined first, so that it is not reported as redefined).
    run-clang-tidy-16 -p "$commands" -j "$(nproc)" -quiet -extra-arg=-std=c++2b \
      -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
      "$PWD/src/.*\.cpp\$"
    ;;
  iwyu)
    build=${2:-build}
    command -v iwyu_tool >/dev/null || { echo "iwyu_tool not found (Debian package iwyu)" >&2; exit 2; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    one_command_per_source "$build" "$work"
    # include-what-you-use is built on clang 14, which has -std=c++2b but not -std=c++23, and which
    # cannot pick between the constrained destructors of libstdc++ 12's std::expected. It reads a
    # copy of <expected> that has one destructor and no concepts-level gate; that copy is found
    # first, so the sources' `#include <expected>` still names it.
    mkdir "$work/include"
    perl -0pe 's/(#if __cplusplus > 202002L) && __cpp_concepts >= 202002L/$1/;
               s/constexpr ~expected\(\) = default;//g;
               s/(constexpr ~expected\(\))\s*requires[^{]*\{/$1\n{/g' \
      /usr/include/c++/12/expected > "$work/include/expected"
    # Each source once, and each header that has no source of its own read as a source.
    python3 - "$work/compile_commands.json" "$PWD/src" <<'PY'
import json, os, shlex, sys
db, src = sys.argv[1], sys.argv[2]
entries = []
for entry in json.load(open(db)):
    if not entry["file"].startswith(src + "/"):
        continue
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    args = ["-std=c++2b" if a == "-std=c++23" else a for a in args]
    entries.append({"directory": entry["directory"], "file": entry["file"], "arguments": args})
sources = {e["file"] for e in entries}
template = entries[0]
for folder, _, names in os.walk(src):
    for name in sorted(names):
        header = os.path.join(folder, name)
        if name.endswith(".h") and header[:-2] + ".cpp" not in sources:
            args = template["arguments"]
            cut = args.index("-o")
            args = args[:cut] + ["-x", "c++", "-Wno-pragma-once-outside-header", "-c", header]
            entries.append({"directory": template["directory"], "file": header, "arguments": args})
json.dump(entries, open(db, "w"))
PY
    iwyu_tool -p "$work" -j "$(nproc)" -- -isystem "$work/include" \
      -Xiwyu --mapping_file="$PWD/scripts/iwyu.imp" -Xiwyu --no_fwd_decls \
      > "$build/iwyu.log" 2>&1 || true
    # Only what it would remove counts: what it would add follows Boost's, {fmt}'s and libstdc++'s
    # inner headers, not what the sources are written against.
    python3 - "$build/iwyu.log" "$work/compile_commands.json" "$PWD/" <<'PY'
import json, re, sys
log, db, root = sys.argv[1], sys.argv[2], sys.argv[3]
def short(path):
    return path[len(root):] if path.startswith(root) else path
expected = {short(e["file"]) for e in json.load(open(db))}
reported, findings, errors = set(), [], []
current = None
for line in open(log, errors="replace"):
    line = line.rstrip("\n")
    m = re.match(r"^\((.*) has correct #includes/fwd-decls\)$", line) or re.match(
        r"^(.*) should add these lines:$", line)
    if m:
        reported.add(short(m.group(1)))
        current = None
        continue
    m = re.match(r"^(.*) should remove these lines:$", line)
    if m:
        current = short(m.group(1))
        reported.add(current)
        continue
    if current and line.startswith("- "):
        m = re.match(r"^- (.*?)\s+// lines (\d+)-\d+$", line)
        findings.append((current, int(m.group(2)), m.group(1)) if m else (current, 0, line[2:]))
        continue
    current = None
    if re.match(r"^\S+:\d+:\d+: (fatal )?error:", line):
        errors.append(short(line))
for line in errors:
    print(line)
for path in sorted(expected - reported):
    print(f"{path}: include-what-you-use gave no report")
for path, number, text in sorted(set(findings)):
    print(f"{path}:{number}: remove: {text}")
sys.exit(1 if errors or findings or expected - reported else 0)
PY
    ;;
  *)
    echo "usage: $0 format | tidy [build folder] | iwyu [build folder]" >&2
    exit 2
    ;;
esac
