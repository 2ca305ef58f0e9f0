#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, every warning an error) over our sources, unit
# tests and fuzz targets, as many at a time as there are jobs:
#   tools/tidy.sh BUILD_DIR [JOBS]
# BUILD_DIR is a configured clang build; its compile_commands.json gives each file the flags
# it is built with. Prints the findings and fails if there are any.
#
# A file that passed is not checked again while everything its check reads is as it was:
# the file, every header its compilation read (the dependency file that the build in
# BUILD_DIR wrote for it), its compile command, the .clang-tidy files, clang-tidy's version
# and this script. A file with no dependency file, or with one older than any file it names,
# is checked every time.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
tidy=${CLANG_TIDY:-clang-tidy-14}
command -v "$tidy" >/dev/null || tidy=clang-tidy

db="$build/tidy"
stamps="$db/passed"
mkdir -p "$db" "$stamps"
todo="$db/todo"
# The fuzz replay main is compiled once per target, and clang-tidy checks a file once for
# each of its entries: a database with one entry per file saves those repeats. For each
# file whose check is needed, three lines: the file, its stamp and the stamp's contents
# ("-" when nothing says its inputs are unchanged: no stamp is left).
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$root" "$stamps" "$0" \
  "$("$tidy" --version)" >"$todo" <<'PY'
import hashlib, json, os, re, shlex, sys

src, dst, root, stamps, script, version = sys.argv[1:]
seen, kept = set(), []
for entry in json.load(open(src)):
    f = entry["file"]
    if f in seen or not f.startswith(tuple(f"{root}/{d}/" for d in ("src", "tests", "fuzz"))):
        continue
    seen.add(f)
    kept.append(entry)
with open(dst + ".new", "w") as out:
    json.dump(kept, out, indent=1)
os.replace(dst + ".new", dst)

digests = {}
def digest(path):
    if path not in digests:
        with open(path, "rb") as f:
            digests[path] = hashlib.sha256(f.read()).hexdigest()
    return digests[path]

configs = [os.path.join(root, ".clang-tidy")] + sorted(
    os.path.join(d, ".clang-tidy") for top in ("src", "tests", "fuzz")
    for d, _, names in os.walk(os.path.join(root, top)) if ".clang-tidy" in names)
common = hashlib.sha256(version.encode() + b"\n")
for path in configs + [script]:
    common.update(("%s %s\n" % (path, digest(path))).encode())

def dependencies(entry):
    """The files that compiling entry read, from the dependency file beside its object;
    None when there is none or it may be out of date."""
    words = entry.get("arguments") or shlex.split(entry["command"])
    if "-o" not in words:
        return None
    depfile = os.path.join(entry["directory"], words[words.index("-o") + 1] + ".d")
    try:
        with open(depfile) as f:
            text = f.read()
        made = os.stat(depfile).st_mtime
    except OSError:
        return None
    names = re.split(r"(?<!\\)\s+", text.replace("\\\n", " ").split(":", 1)[-1].strip())
    paths = sorted({os.path.normpath(os.path.join(entry["directory"], n.replace("\\ ", " ")))
                    for n in names if n})
    if entry["file"] not in paths:
        return None
    try:
        if any(os.stat(p).st_mtime > made for p in paths):
            return None
    except OSError:
        return None
    return paths

for entry in kept:
    f = entry["file"]
    stamp = os.path.join(stamps, f[len(root) + 1:].replace("/", "%") + ".sha256")
    paths = dependencies(entry)
    key = "-"
    if paths is not None:
        h = common.copy()
        h.update(json.dumps([entry["directory"], entry.get("arguments") or entry["command"]]).encode())
        for p in paths:
            h.update(("%s %s\n" % (p, digest(p))).encode())
        key = h.hexdigest()
    try:
        with open(stamp) as s:
            if paths is not None and s.read().strip() == key:
                continue
    except OSError:
        pass
    print(f, stamp, key, sep="\n")
PY

count=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$db/compile_commands.json")
left=$(($(wc -l <"$todo") / 3))
if ((left < count)); then
  echo "clang-tidy: $((count - left)) of $count files unchanged since their last clean check"
fi

# Each file's findings are printed together, once its run has ended; a clean run leaves its
# stamp.
check_one='rm -f "$3"
out=$("$0" -p "$1" --quiet --warnings-as-errors="*" "$2" 2>&1) && {
  [ "$4" = - ] || printf "%s\n" "$4" >"$3"
  exit 0
}
printf "%s\n" "$out" | grep -v "warnings\? generated\.$" >&2
exit 1'
status=0
xargs -r -a "$todo" -d '\n' -P "$jobs" -n 3 sh -c "$check_one" "$tidy" "$db" || status=$?
if [[ $status -ne 0 ]]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings"
