#!/usr/bin/env bash
# Builds the consumer against an installed package, outside the source tree,
# once through find_package(sorv) and once through pkg-config, and runs it.
# usage: tests/consumer/run.sh PREFIX
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 PREFIX" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "consumer: find_package(sorv) from $prefix"
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/sorv_consumer"

echo "consumer: pkg-config sorv from $prefix"
pc_dirs=$(find "$prefix" -name sorv.pc -printf '%h:')
export PKG_CONFIG_PATH="${pc_dirs}${PKG_CONFIG_PATH:-}"
libdir=$(pkg-config --variable=libdir sorv)
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/sorv_consumer_pc" "$here/main.c" \
  $(pkg-config --cflags --libs sorv) -pthread -Wl,-rpath,"$libdir"
"$work/sorv_consumer_pc"
