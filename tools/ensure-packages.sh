#!/usr/bin/env bash
# Makes sure the Debian packages that building and testing need are there.
# Run as root it installs what is missing; otherwise it names the missing
# packages and fails. With the argument "windows" it also makes sure of what
# the Windows cross build needs: MinGW-w64 (POSIX-threads variant), Wine to
# run its programs and tests, GoogleTest's source to build for it, and a
# static libsodium built for it (tools/build-libsodium-mingw.sh, from a
# pinned source release on the npm registry).
set -euo pipefail

# libsodium: the protection layer of the stand-in's UDP sessions.
packages=(cmake ninja-build g++ binutils libgtest-dev libgmock-dev libbenchmark-dev pkg-config python3 libsodium-dev)
# What looks at a run: tshark runs the Wireshark dissector's tests, Doxygen
# makes the API reference, matplotlib draws sorvplot's figures, groff renders
# the manual pages' test.
packages+=(tshark doxygen python3-matplotlib groff-base)
# The fuzz build: clang (the preset's compiler), libFuzzer and the sanitizer
# runtimes, llvm-profdata and llvm-cov for coverage. Any one package of a
# group will do; the first is installed when none is.
fuzz_groups=("clang" "libclang-rt-dev libclang-rt-14-dev" "llvm llvm-14")
if [ "${1:-}" = windows ]; then
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest)
fi

if ! command -v dpkg >/dev/null 2>&1; then
  echo "ensure-packages: no dpkg here; make sure these (Debian names) are installed: ${packages[*]} clang libclang-rt-dev llvm" >&2
  exit 0
fi

installed() { dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
for group in "${fuzz_groups[@]}"; do
  found=0
  for p in $group; do installed "$p" && found=1; done
  [ "$found" -eq 1 ] || missing+=("${group%% *}")
done
# Debian has no MinGW libsodium: the Windows build's is built from source,
# once the compiler is there.
windows_deps() {
  [ "${1:-}" = windows ] || return 0
  if ! command -v npm >/dev/null 2>&1; then
    echo "ensure-packages: no npm to fetch libsodium's sources for the Windows build" >&2
    exit 1
  fi
  bash "$(dirname "$0")/build-libsodium-mingw.sh"
}

[ ${#missing[@]} -eq 0 ] && { windows_deps "${1:-}"; exit 0; }

if [ "$(id -u)" -eq 0 ]; then
  echo "ensure-packages: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark's package asks whether ordinary users may capture; the answer is
  # given here so that the install never waits for one.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  windows_deps "${1:-}"
  exit 0
fi

echo "ensure-packages: missing Debian packages: ${missing[*]}" >&2
echo "install them with: sudo apt-get install ${missing[*]}" >&2
exit 1
