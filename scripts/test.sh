#!/usr/bin/env bash
# Sets up the machine, builds the sanitizer test tree and runs every test (under Xvfb when no display).
# The tests get a temporary folder of their own; whatever they leave in it fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" test >/dev/null  # progress and errors on stderr
dir="$root/build/test"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp}"
# ORVALIS_TEST_JOBS caps the tests run at once (a shared machine runs several suites side by side).
jobs="${ORVALIS_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}"
run=(ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1600x1000x24" "${run[@]}")
fi
tmp="$(mktemp -d "${TMPDIR:-/tmp}/orvalis-tests.XXXXXX")"
status=0
TMPDIR="$tmp" "${run[@]}" || status=$?
if [ -n "$(ls -A "$tmp")" ]; then
  echo "test: the tests left files behind in the temporary folder:" >&2
  find "$tmp" -maxdepth 3 | sed "s|^$tmp|  \$TMPDIR|" | head -40 >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$tmp"
exit "$status"
