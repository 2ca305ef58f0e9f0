#!/usr/bin/env bash
# Makes sure the Debian packages that building and testing pagelinks need are installed.
# As root it installs what is missing; otherwise it names the missing packages and the
# command that installs them, and fails.
set -euo pipefail

packages=(
  make cmake g++ clang libclang-rt-14-dev   # compilers, sanitizers and libFuzzer
  clang-format                               # the source layout check
  libgtest-dev libgmock-dev libbenchmark-dev # unit tests and benchmarks
  libssl3 openssl                            # the TLS library the program opens, and test certificates
  python3 nginx curl util-linux mount        # loopback servers and tools of the end-to-end tests
)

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
