#!/usr/bin/env bash
# Sets up the machine, builds Orvalis and runs it with the local development stack.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release >/dev/null
dir="$root/build/release"
cd "$root"
exec "$dir/orvalis" "$@"
