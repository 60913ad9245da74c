#!/usr/bin/env bash
# Start-up time of the server: from spawning KROLookwatchServer to its first
# answered request (POST /hm_params answered 200), over N starts (default
# 10). The bus daemon, board-service and push-sink run throughout and the
# relay settings of scripts/run are set, so each start also starts the relay
# companion and logs the PC in, as scripts/run does. Every start uses the
# same state folder (the first one registers the relay account; the others
# are restarts). The server is stopped with SIGTERM after each start.
#   bench/startup/run.sh [BIN_DIR] [N]
# BIN_DIR defaults to build/default/bin.
set -euo pipefail
. "$(dirname "$0")/../simulated_pc.sh"
starts=${2:-10}

write_calibration_data 6
start_board
start_push_sink
relay_settings
# board-service is up once its fan service answers on the bus.
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:QorvFanControlService.FanControlManager 2>/dev/null |
    grep -q 'boolean true' && break
  sleep 0.05
done

times=()
for ((n = 1; n <= starts; n++)); do
  port=$((20000 + RANDOM % 20000))
  t0=$EPOCHREALTIME
  "$bin/KROLookwatchServer" --state-dir "$work/state" --http-port "$port" >"$work/server-$n.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  answered=""
  for _ in $(seq 3000); do  # at most about 60 s
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X POST "http://127.0.0.1:$port/hm_params" || true)
    if [ "$code" = 200 ]; then
      answered=$EPOCHREALTIME
      break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.01
  done
  if [ -z "$answered" ]; then
    echo "startup: start $n got no answer; server output:" >&2
    cat "$work/server-$n.out" >&2
    exit 1
  fi
  times+=("$(awk -v a="$t0" -v b="$answered" 'BEGIN { printf "%.0f", (b - a) * 1000 }')")
  kill -TERM "$server_pid"
  wait "$server_pid" || true
done

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' <<<"$sorted")
echo "startup to first answer: n=$starts median_ms=$median min_ms=$(head -n1 <<<"$sorted") max_ms=$(tail -n1 <<<"$sorted") (each, in order: ${times[*]})"
