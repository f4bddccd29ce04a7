#!/usr/bin/env bash
# Sets up the machine, builds Orvalis and runs it against the local development stack:
# orvalis-devserver (product server on :3005/api, console on :5173) in the background, the
# program in the foreground; the devserver is stopped when the program ends.
#   ORVALIS_DEV_ACCOUNT / ORVALIS_DEV_PASSWORD   development account (default: "dev" with a new password)
#   ORVALIS_DEV_PORT / ORVALIS_DEV_FRONTEND_PORT  ports (default 3005 / 5173)
#   ORVALIS_DEV_WECHAT_PORT                       the WeChat console stand-in on 127.0.0.1 (default 5180)
#   ORVALIS_DEV_DOUYIN_PORT / ORVALIS_DEV_DOUYIN_PUSH_PORT
#                                                 the Douyin room's live site and push service on
#                                                 127.0.0.1 (default 5181 / 5182)
#   ORVALIS_DEV_WORKFLOW_PORT                     the AI workflow stand-in's port (default 5174)
#   ORVALIS_DEV_DB                                SQLite file (default: ~/.local/share/Orvalis/devserver.db)
# Arguments are passed to orvalis.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release >/dev/null  # progress and errors on stderr
dir="$root/build/release"

api_port="${ORVALIS_DEV_PORT:-3005}"
console_port="${ORVALIS_DEV_FRONTEND_PORT:-5173}"
wechat_port="${ORVALIS_DEV_WECHAT_PORT:-5180}"
douyin_port="${ORVALIS_DEV_DOUYIN_PORT:-5181}"
douyin_push_port="${ORVALIS_DEV_DOUYIN_PUSH_PORT:-5182}"
workflow_port="${ORVALIS_DEV_WORKFLOW_PORT:-5174}"
account="${ORVALIS_DEV_ACCOUNT:-dev}"
password="${ORVALIS_DEV_PASSWORD:-}"
if [ -z "$password" ]; then
  password="$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"
fi

# True when something already accepts connections on 127.0.0.1:$1.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for p in "$api_port" "$console_port" "$wechat_port" "$workflow_port" "$douyin_port" "$douyin_push_port"; do
  if port_taken "$p"; then
    echo "run: port $p on 127.0.0.1 is already in use (an orvalis-devserver left running?)." >&2
    echo "run: stop that program, or choose other ports with ORVALIS_DEV_PORT / ORVALIS_DEV_FRONTEND_PORT / ORVALIS_DEV_WORKFLOW_PORT / ORVALIS_DEV_WECHAT_PORT / ORVALIS_DEV_DOUYIN_PORT / ORVALIS_DEV_DOUYIN_PUSH_PORT." >&2
    exit 1
  fi
done
# The program's event socket: WS_PORT from the environment, else from the source tree's .env files.
ws_port="${WS_PORT:-}"
if [ -z "$ws_port" ]; then
  # A fresh clone has neither file: read only those that exist (sed on a missing file would
  # end this script through pipefail, silently).
  ws_port="$(for f in "$root/.env" "$root/.env.development"; do
      if [ -f "$f" ]; then cat "$f"; fi
    done | sed -n 's/^[[:space:]]*WS_PORT[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' | tail -n 1)"
fi
ws_port="${ws_port:-8765}"
if port_taken "$ws_port"; then
  echo "run: the event socket's port $ws_port on 127.0.0.1 is already in use (is orvalis already running?)." >&2
  echo "run: a second orvalis only brings the first one's window forward; to run another, set WS_PORT." >&2
  exit 1
fi

log_dir="$root/build/release/devserver"
mkdir -p "$log_dir"
dev_log="$log_dir/devserver.log"
db_args=()
if [ -n "${ORVALIS_DEV_DB:-}" ]; then db_args=(--db "$ORVALIS_DEV_DB"); fi

# The password goes through the environment, not the command line (which other users can read).
ORVALIS_DEV_ACCOUNT="$account" ORVALIS_DEV_PASSWORD="$password" \
  "$dir/orvalis-devserver" --port "$api_port" --frontend-port "$console_port" --recognition \
  --wechat-port "$wechat_port" --workflow-port "$workflow_port" \
  --douyin-port "$douyin_port" --douyin-push-port "$douyin_push_port" --douyin-comment-ms 4000 "${db_args[@]}" \
  >"$dev_log" 2>&1 </dev/null &
dev_pid=$!

stop_devserver() {
  if [ -n "${dev_pid:-}" ] && kill -0 "$dev_pid" 2>/dev/null; then
    kill "$dev_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$dev_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$dev_pid" 2>/dev/null || true
    wait "$dev_pid" 2>/dev/null || true
  fi
  dev_pid=""
}
trap stop_devserver EXIT
# Until the program runs, a signal just ends this script (and the devserver with it).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Wait (at most 20 s) until the API answers.
answered=""
for _ in $(seq 1 200); do
  if ! kill -0 "$dev_pid" 2>/dev/null; then break; fi
  if status="$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$api_port/api/coding/check-update")" &&
     [ "$status" = "200" ]; then
    answered=1
    break
  fi
  sleep 0.1
done
if [ -z "$answered" ]; then
  echo "run: orvalis-devserver did not come up; its output ($dev_log):" >&2
  sed 's/\(password \).*/\1(hidden)/' "$dev_log" >&2 || true
  if grep -q "cannot listen" "$dev_log" 2>/dev/null; then
    echo "run: a port is already in use; choose others with ORVALIS_DEV_PORT / ORVALIS_DEV_FRONTEND_PORT." >&2
  fi
  exit 1
fi

echo "run: orvalis-devserver is answering on http://localhost:$api_port/api (pid $dev_pid, log $dev_log)"
echo "run: development console http://localhost:$console_port/"
echo "run: WeChat Channels console stand-in http://127.0.0.1:$wechat_port/platform/live/home"
echo "run: Douyin room stand-in http://127.0.0.1:$douyin_port/8800 (push ws://127.0.0.1:$douyin_push_port)"
echo "run: log in with account '$account' and password '$password'"

export SERVER_URL="http://localhost:$api_port/api"
export FRONTEND_URL="http://localhost:$console_port"
# The WeChat stand-in is on another host name than the console, so that clearing its login
# leaves the console's own storage alone.
export ORVALIS_WECHAT_ORIGIN="http://127.0.0.1:$wechat_port"
export ORVALIS_DOUYIN_LIVE_ORIGIN="http://127.0.0.1:$douyin_port"
export ORVALIS_DOUYIN_PUSH_ORIGIN="ws://127.0.0.1:$douyin_push_port"
cd "$root"
# The program runs as a child this script waits for, so that INT, TERM and HUP sent to the
# script reach it as well: it ends the broadcast's session and records the logout before it
# goes, and only then is the devserver stopped.
"$dir/orvalis" "$@" &
prog_pid=$!
forward() { kill -s "$1" "$prog_pid" 2>/dev/null || true; }
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP
status=0
while :; do
  wait "$prog_pid" && status=0 || status=$?
  kill -0 "$prog_pid" 2>/dev/null || break  # a trapped signal ended the wait, not the program
done
stop_devserver
exit "$status"
