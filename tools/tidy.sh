#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, every warning an error) over our sources, unit
# tests and fuzz targets, as many at a time as there are jobs:
#   tools/tidy.sh BUILD_DIR [JOBS]
# BUILD_DIR is a configured clang build; its compile_commands.json gives each file the flags
# it is built with. Prints the findings and fails if there are any.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
tidy=${CLANG_TIDY:-clang-tidy-14}
command -v "$tidy" >/dev/null || tidy=clang-tidy

# The fuzz replay main is compiled once per target, and clang-tidy checks a file once for
# each of its entries: a database with one entry per file saves those repeats.
db="$build/tidy"
mkdir -p "$db"
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$root" <<'PY'
import json, sys
src, dst, root = sys.argv[1:]
seen, kept = set(), []
for entry in json.load(open(src)):
    f = entry["file"]
    if f in seen or not f.startswith(tuple(f"{root}/{d}/" for d in ("src", "tests", "fuzz"))):
        continue
    seen.add(f)
    kept.append(entry)
with open(dst + ".new", "w") as out:
    json.dump(kept, out, indent=1)
PY
mv "$db/compile_commands.json.new" "$db/compile_commands.json"

# Each file's findings are printed together, once its run has ended.
check_one='out=$("$0" -p "$1" --quiet --warnings-as-errors="*" "$2" 2>&1) && exit 0
printf "%s\n" "$out" | grep -v "warnings\? generated\.$" >&2
exit 1'
status=0
python3 -c 'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
  "$db/compile_commands.json" |
  xargs -d '\n' -P "$jobs" -n 1 sh -c "$check_one" "$tidy" "$db" || status=$?
if [[ $status -ne 0 ]]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings"
