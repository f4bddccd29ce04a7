#!/usr/bin/env bash
# Sets up the machine, builds the optimised benchmark tree and runs every benchmark. A benchmark
# that fails does not stop the others; the script names the failed ones at the end and exits 1.
# Without a display the benchmarks run under Xvfb (the WebKit ones need one; the rest do not mind).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" bench >/dev/null
wrap=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  wrap=(xvfb-run -a -s "-screen 0 1600x1000x24")
fi
failed=()
for b in "$root"/build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  echo "== $name"
  status=0
  "${wrap[@]}" "$b" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== $name failed (exit status $status)" >&2
    failed+=("$name")
  fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "bench: ${#failed[@]} benchmark(s) failed: ${failed[*]}" >&2
  exit 1
fi
