#!/usr/bin/env bash
# build.sh <kind> [target...]: configures and builds one build tree. kind: test (sanitizers), release,
# bench, tsan (ThreadSanitizer; the unit tests run with `ctest --test-dir build/tsan -L unit`).
# Progress and compiler errors go to standard error (nothing when the tree is up to date); the
# tree's folder is printed on standard output. ORVALIS_BUILD_JOBS limits the parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
case "$kind" in
  test)    dir="$root/build/test";    args=(-DCMAKE_BUILD_TYPE=Debug -DORVALIS_SANITIZE=ON -DORVALIS_TESTS=ON) ;;
  release) dir="$root/build/release"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALIS_TESTS=OFF) ;;
  bench)   dir="$root/build/bench";   args=(-DCMAKE_BUILD_TYPE=Release -DORVALIS_TESTS=OFF -DORVALIS_BENCH=ON) ;;
  tsan)    dir="$root/build/tsan";    args=(-DCMAKE_BUILD_TYPE=Debug -DORVALIS_TSAN=ON -DORVALIS_TESTS=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
# Configure output is noise unless it failed.
if ! out="$(cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" 2>&1)"; then
  printf '%s\n' "$out" >&2
  echo "build: configuring $dir failed" >&2
  exit 1
fi
jobs="${ORVALIS_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Ninja's own lines for an up-to-date tree (the glob check, "no work to do") are dropped, so a
# tree with nothing to build stays silent; everything else (progress, errors) goes to stderr.
set +e
# Line-buffered, or ninja's progress would reach the pipe in 4 KiB lumps.
line_buffered=()
if command -v stdbuf >/dev/null 2>&1; then line_buffered=(stdbuf -oL -eL); fi
targets=()
for t in "${@:2}"; do targets+=(--target "$t"); done
"${line_buffered[@]}" cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 | awk -v kind="$kind" -v dir="$dir" '
  /^\[[0-9]+\/[0-9]+\] Re-checking globbed directories/ || /^ninja: no work to do/ { next }
  !said { print "build: building the " kind " tree (" dir ")"; said = 1 }
  { print; fflush() }' >&2
status=("${PIPESTATUS[@]}")
set -e
if [ "${status[0]}" -ne 0 ]; then
  echo "build: the $kind build failed (errors above)" >&2
  exit 1
fi
echo "$dir"
