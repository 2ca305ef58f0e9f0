#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR for SECONDS each, starting from its seed
# corpus. New inputs go to a scratch corpus; crashes are left as crash-* files to be
# turned into regression cases under fuzz/corpus/<name>/.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for bin in "$build"/fuzz/fuzz_*; do
  name=$(basename "$bin"); name=${name#fuzz_}
  scratch="$root/fuzz/corpus-$name"
  mkdir -p "$scratch"
  echo "== fuzzing $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$root/fuzz/crash-$name-" "$scratch" "$root/fuzz/corpus/$name" || status=1
done
exit $status
