#!/usr/bin/env bash
# build.sh <kind>: configures and builds one build tree. kind: test (sanitizers), release, bench.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
case "$kind" in
  test)    dir="$root/build/test";    args=(-DCMAKE_BUILD_TYPE=Debug -DORVALIS_SANITIZE=ON -DORVALIS_TESTS=ON) ;;
  release) dir="$root/build/release"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALIS_TESTS=OFF) ;;
  bench)   dir="$root/build/bench";   args=(-DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS=OFF -DORVALIS_BENCH=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null
jobs="$(nproc 2>/dev/null || echo 2)"
cmake --build "$dir" -j "$jobs"
echo "$dir"
