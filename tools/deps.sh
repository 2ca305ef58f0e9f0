#!/usr/bin/env bash
# Makes sure the Debian packages that one use of the tree needs are installed:
#   tools/deps.sh build   compiling build/pagelinks
#   tools/deps.sh run     building it and running it (the OpenSSL it opens, CA certificates)
#   tools/deps.sh deb     building it and packing it as a .deb
#   tools/deps.sh test    everything: the tests, sanitizers, fuzzing, benchmarks, checks
# As root it installs what is missing, without asking (CI runs it with no standard input);
# otherwise it names the missing packages and the command that installs them, and fails.
set -euo pipefail

build=(make cmake g++)
# libssl3 is what the program opens at start-up; without a CA bundle it stops before the
# prompt.
run=(libssl3 ca-certificates)
# dpkg-shlibdeps (dpkg-dev) works out the package's dependencies on the C and C++ runtimes.
deb=(dpkg-dev)
test=(
  clang libclang-rt-14-dev                   # the sanitizer build and libFuzzer
  clang-format clang-tidy                    # the source layout check and the tidy step
  libgtest-dev libgmock-dev libbenchmark-dev # unit tests and benchmarks
  openssl                                    # test certificates
  python3 nginx curl util-linux mount        # loopback servers and tools of the end-to-end tests
  valgrind                                   # the memory check of the real binary
  groff-base man-db                          # the manual page check
  lintian                                    # the Debian package check
)

case "${1:-test}" in
  build) packages=("${build[@]}") ;;
  run) packages=("${build[@]}" "${run[@]}") ;;
  deb) packages=("${build[@]}" "${deb[@]}") ;;
  test) packages=("${build[@]}" "${run[@]}" "${deb[@]}" "${test[@]}") ;;
  *)
    echo "usage: $0 [build|run|deb|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  echo "Installing missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
  # nginx's package starts a service on port 80; the tests run their own instances.
  if [[ " ${missing[*]} " == *" nginx "* ]] && command -v nginx >/dev/null; then
    (service nginx stop || true) >/dev/null 2>&1
  fi
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
