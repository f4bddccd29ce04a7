#!/usr/bin/env bash
# fuzz.sh smoke [seconds]            builds the libFuzzer targets and runs each briefly (default 3 s)
# fuzz.sh run <seconds> [target...]  longer runs in the background-friendly form (-j1, nice), keeping
#                                    the grown corpus and the log under build/fuzz/
# The targets are tests/fuzz/fuzz_<name>.cpp, seeded from tests/fuzz/corpus/<name>/. A finding ends the
# run with a non-zero status and leaves the input as build/fuzz/findings/<target>-crash-*.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-smoke}"
dir="$root/build/fuzz"
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVALIS_SANITIZE=ON -DORVALIS_FUZZ=ON -DORVALIS_TESTS=OFF >/dev/null
if ! out="$(cmake --build "$dir" -j "${ORVALIS_FUZZ_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target fuzz_targets 2>&1)"; then
  printf '%s\n' "$out" | grep -v '^\[[0-9]*/[0-9]*\] ' >&2
  echo "fuzz: building the fuzz targets failed" >&2
  exit 1
fi

# A target that writes files (the asset download syncs each one) spends its time in fsync on a
# disk; on a memory-backed folder it runs at the speed of the code under test.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp}"
mkdir -p "$dir/findings"
targets=()
if [ "$mode" = run ] && [ $# -gt 2 ]; then
  targets=("${@:3}")
else
  for src in "$root"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

case "$mode" in
  smoke)
    seconds="${2:-3}"
    for t in "${targets[@]}"; do
      name="${t#fuzz_}"
      work="$(mktemp -d)"
      if ! "$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -artifact_prefix="$dir/findings/$t-" "$work" "$root/tests/fuzz/corpus/$name" >"$work.log" 2>&1; then
        tail -40 "$work.log" >&2
        echo "fuzz smoke: $t found a failing input (see $dir/findings/)" >&2
        rm -rf "$work" "$work.log"
        exit 1
      fi
      echo "fuzz smoke: $t $(grep -o 'Done [0-9]* runs' "$work.log" || echo done)"
      rm -rf "$work" "$work.log"
    done
    ;;
  run)
    seconds="${2:?seconds}"
    mkdir -p "$dir/logs"
    for t in "${targets[@]}"; do
      name="${t#fuzz_}"
      mkdir -p "$dir/corpus/$name"
      nice "$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" \
        "$dir/corpus/$name" "$root/tests/fuzz/corpus/$name" >"$dir/logs/$t.log" 2>&1 &
    done
    wait
    ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
