#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR, one process per target, as many at a time
# as there are cores, each starting from its seed corpus (and its dictionary, if any).
#
#   run-fuzzers.sh BUILD_DIR SECONDS   each target for SECONDS; crashes are left as
#                                      fuzz/crash-<name>-* to become regression cases
#                                      under fuzz/corpus/<name>/
#   run-fuzzers.sh BUILD_DIR --smoke   a bounded run for the test suite: the time per
#                                      target is chosen from the number of cores so that
#                                      all of them finish in about 80 s; findings stay in
#                                      BUILD_DIR/fuzz-findings. A run that found nothing
#                                      is not made again while the targets, the seed
#                                      corpora and dictionaries, this script and the
#                                      number of cores are as they were.
#
# New inputs go to scratch corpora under BUILD_DIR, never into the source tree. The exit
# status is 1 when any target found something (or failed to run).
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
mode=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)

targets=("$build"/fuzz/fuzz_*)
if [[ ! -x ${targets[0]} ]]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi
count=${#targets[@]}
cores=$(nproc)
jobs=$((cores < count ? cores : count))
waves=$(((count + jobs - 1) / jobs))

if [[ $mode == --smoke ]]; then
  # Waves of targets times the seconds each stays within about 75 s (each process needs
  # a few seconds more to load its corpus and stop, so the step ends by about 80 s on two
  # cores); a target gets 20 s at most and 5 s at least.
  seconds=$((75 / waves))
  ((seconds > 20)) && seconds=20
  ((seconds < 5)) && seconds=5
  artifacts="$build/fuzz-findings"
else
  seconds=$mode
  artifacts="$root/fuzz"
fi
mkdir -p "$artifacts" "$build/fuzz-logs"

# What a clean smoke run leaves: a digest of everything that decides what it does.
stamp="$build/fuzz-smoke.passed"
key=
if [[ $mode == --smoke ]]; then
  key=$({
    echo "cores $cores seconds $seconds"
    sha256sum "$0" "${targets[@]}"
    find "$root/fuzz/corpus" "$root/fuzz/dict" -type f -print0 | sort -z | xargs -0r sha256sum
  } | sha256sum | cut -d' ' -f1)
  if [[ -f $stamp && $(cat "$stamp") == "$key" ]]; then
    echo "fuzz smoke: targets and corpora unchanged since the last clean run"
    exit 0
  fi
  rm -f "$stamp"
fi

# The HTML targets need room for deep nesting and long attribute lists; a response input
# is small because its shorthands make the large bodies.
max_len() {
  case $1 in
    html | tokenizer) echo 16384 ;;
    response) echo 8192 ;;
    *) echo 4096 ;;
  esac
}
dict_for() {
  case $1 in
    tokenizer) echo "$root/fuzz/dict/html.dict" ;;
    *) echo "$root/fuzz/dict/$1.dict" ;;
  esac
}

run_one() {
  local bin=$1 name
  name=$(basename "$bin")
  name=${name#fuzz_}
  local scratch="$build/fuzz-corpus/$name"
  mkdir -p "$scratch"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
    -max_len="$(max_len "$name")" -print_final_stats=1
    -artifact_prefix="$artifacts/crash-$name-")
  local dict
  dict=$(dict_for "$name")
  [[ -f $dict ]] && args+=(-dict="$dict")
  if "$bin" "${args[@]}" "$scratch" "$root/fuzz/corpus/$name" >"$build/fuzz-logs/$name.log" 2>&1; then
    echo "ok      $name: $(grep -E '^#[0-9]+.*DONE' "$build/fuzz-logs/$name.log" | tail -1)"
  else
    echo "FAILED  $name (log: $build/fuzz-logs/$name.log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$build/fuzz-logs/$name.log" | head -5 | sed 's/^/        /'
    return 1
  fi
}

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup INT TERM

echo "fuzzing $count targets for ${seconds}s each, $jobs at a time"
status=0
results=$(mktemp)
for bin in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  (run_one "$bin" || echo failed >>"$results.fail") >>"$results" &
  pids+=($!)
done
wait
cat "$results"
[[ -f $results.fail ]] && status=1
rm -f "$results" "$results.fail"
if [[ $status -eq 0 && -n $key ]]; then
  echo "$key" >"$stamp"
fi
exit $status
