# Sourced by the command benchmarks: the simulated PC (private bus,
# board-service) and the server, on loopback only. The caller sets `bin` and
# `work`, may write files under $work/state before start_server, and then has
# bus_pid, board_pid, server_pid and port. Everything stops when it exits.

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

start_board() {
  dbus-daemon --session --nofork --print-address=1 >"$work/address" 2>/dev/null &
  bus_pid=$!
  pids+=($bus_pid)
  for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/address")
  export DBUS_SESSION_BUS_ADDRESS
  # The ACPI and driver plug-ins read the same board file.
  export LOOKWATCH_BOARD_FILE=${LOOKWATCH_BOARD_FILE:-$PWD/board/boards/desktop.json}
  "$bin/board-service" --board "$LOOKWATCH_BOARD_FILE" --state "$work/board-state.json" &
  board_pid=$!
  pids+=($board_pid)
}

# start_server COMMAND: starts the server and waits until COMMAND answers.
start_server() {
  port=$((20000 + RANDOM % 20000))
  "$bin/KROLookwatchServer" --state-dir "$work/state" --http-port "$port" >"$work/server.out" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  for _ in $(seq 200); do
    curl -s -o /dev/null -X POST "http://127.0.0.1:$port/$1" && break
    sleep 0.05
  done
}
