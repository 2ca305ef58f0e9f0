#!/usr/bin/env bash
# Before `make install`: the program and its manual page are built in the given build tree
# and are not older than the sources they are made from. Installing never builds (as root
# that would write root's files into the user's tree), so this says what to run instead.
#   tools/check-built.sh <build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
cd "$(dirname "$0")/.."

fail() {
  echo "make install: $1" >&2
  echo "Run \`make\` first (as yourself, not as root), then \`make install\` again." >&2
  exit 1
}

[[ -f "$build/cmake_install.cmake" ]] || fail "nothing is built in $build/ yet."

# Each output beside what it is made from. A change of CMakeLists.txt need not relink the
# program (most of it is not about compiling), but it makes the manual page again, which
# carries the version.
check() {
  local output=$1
  shift
  [[ -f "$output" ]] || fail "$output is not built yet."
  local newer
  newer=$(find "$@" -type f -newer "$output" -print -quit)
  [[ -z "$newer" ]] || fail "$output is older than $newer."
}
check "$build/pagelinks" src
check "$build/pagelinks.1.gz" CMakeLists.txt doc/pagelinks.1.in tools/fill-version.cmake
