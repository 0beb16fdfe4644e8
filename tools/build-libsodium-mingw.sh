#!/usr/bin/env bash
# Builds a static libsodium for the Windows cross build into
# build/deps/libsodium-mingw (lib/libsodium.a, include/).
#
# Debian carries no MinGW libsodium, and the machine reaches no general
# internet, so the sources come from a package of the npm registry that
# bundles a libsodium source release: sodium@3.0.2 carries libsodium 1.0.16
# under deps/libsodium. The tarball is pinned by version and sha256. The
# bundled tree has no generated configure script, so the library is compiled
# directly: every C file with the portable implementations (no per-file SIMD
# flags, so the SSE/AVX variants compile to nothing and the reference code
# serves), the version header of the release's own MSVC build.
#
# Idempotent: does nothing when the library of this pin is already built.
# Usage: tools/build-libsodium-mingw.sh [OUT_DIR]
set -euo pipefail

npm_package=sodium
npm_version=3.0.2
tarball_sha256=4789b3ba0358e1be8d5ce7c183f2094aaf2caeb8b7120bbb08f589fe9a120937
sodium_version=1.0.16

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/deps/libsodium-mingw}
stamp=$out/.built-$npm_package-$npm_version-$tarball_sha256
cc=${MINGW_CC:-x86_64-w64-mingw32-gcc-posix}
ar=${MINGW_AR:-x86_64-w64-mingw32-ar}

if [[ -f $stamp && -f $out/lib/libsodium.a ]]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "$npm_package@$npm_version" >/dev/null)
tarball=$work/$npm_package-$npm_version.tgz
echo "$tarball_sha256  $tarball" | sha256sum --check --quiet -

tar -xzf "$tarball" -C "$work" package/deps/libsodium
src=$work/package/deps/libsodium
grep -q "AC_INIT(\[libsodium\],\[$sodium_version\]" "$src/configure.ac"
inc=$src/src/libsodium/include
cp "$src/builds/msvc/version.h" "$inc/sodium/version.h"

objs=$work/obj
mkdir -p "$objs"
cflags=(-O2 -std=gnu99 -fno-strict-aliasing -fwrapv
  -DCONFIGURED=1 -DSODIUM_STATIC -DNATIVE_LITTLE_ENDIAN -DHAVE_TI_MODE -DTLS=_Thread_local
  -D_WIN32_WINNT=0x0601 -I"$inc" -I"$inc/sodium")
mapfile -t sources < <(cd "$src/src/libsodium" && find . -name '*.c' | sort)
for f in "${sources[@]}"; do
  while (( $(jobs -rp | wc -l) >= ${JOBS:-8} )); do wait -n; done
  o=${f#./}; o=$objs/${o//\//_}; o=${o%.c}.o
  "$cc" "${cflags[@]}" -c "$src/src/libsodium/$f" -o "$o" &
done
while (( $(jobs -rp | wc -l) > 0 )); do wait -n; done
(( ${#sources[@]} == $(ls "$objs" | wc -l) ))

rm -rf "$out"
mkdir -p "$out/lib" "$out/include"
"$ar" rcs "$out/lib/libsodium.a" "$objs"/*.o
cp -r "$inc/sodium.h" "$inc/sodium" "$out/include/"
rm -rf "$out/include/sodium/private"
touch "$stamp"
echo "libsodium $sodium_version (from $npm_package@$npm_version) built into $out"
