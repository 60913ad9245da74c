# Sourced first by the benchmarks that start the server: the simulated PC
# (private bus, board-service) and the server, on loopback only.
#
# On sourcing: the benchmark re-runs itself in a private network namespace
# with loopback only (the server announces itself by multicast on every
# adapter, so nothing may leave the machine; unshare -n needs root), goes to
# the source tree's root, and gets `bin` (the programs' folder: the
# benchmark's first argument, default build/default/bin), `work` (a scratch
# folder removed at exit) and `hz` (clock ticks per second). The benchmark
# may write files under $work/state before start_server, and then has
# bus_pid, board_pid, server_pid and port. Everything stops when it exits.
# start_whole_pc adds push-sink and the relay companion (see below).
if [ -z "${LW_BENCH_PRIVATE_NET:-}" ]; then
  exec env LW_BENCH_PRIVATE_NET=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin=$(cd "${1:-build/default/bin}" && pwd)
work=$(mktemp -d)
hz=$(getconf CLK_TCK)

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

# write_calibration_data FANS: marks fans 0..FANS-1 calibrated (500 to 2100
# rpm) with a data file under $work/state, written before start_server, so
# the fan commands read and set every value as on a calibrated PC.
write_calibration_data() {
  local data="$work/state/ProgramData/QORV/Qtx/Brisvane" fan k rpm
  mkdir -p "$data"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<fancalibration>'
    for ((fan = 0; fan < $1; fan++)); do
      echo "<fan key=\"$fan\"><rpmtable>"
      for k in 0 1 2 3 4 5 6 7 8 9 10; do
        rpm=$((k < 2 ? 0 : 500 + (k - 2) * 200))
        echo "<rpm_$k>$rpm</rpm_$k>"
      done
      echo '</rpmtable></fan>'
    done
    echo '</fancalibration>'
  } >"$data/FanCalibrationData.xml"
}

# start_push_sink: the push web service's stand-in, as scripts/run starts
# it; a server started afterwards sends its pushes there. Sets push_pid.
start_push_sink() {
  "$bin/push-sink" --port 0 --port-file "$work/push-sink.port" --store "$work/pushes.jsonl" >/dev/null 2>&1 &
  push_pid=$!
  pids+=("$push_pid")
  for _ in $(seq 100); do [ -s "$work/push-sink.port" ] && break; sleep 0.05; done
  export LOOKWATCH_PUSHSERVICEHOST=127.0.0.1
  LOOKWATCH_PUSHSERVICEPORT=$(cat "$work/push-sink.port")
  export LOOKWATCH_PUSHSERVICEPORT
}

# relay_settings: the relay account settings scripts/run gives the server,
# so the relay companion it starts logs the simulated PC in. The account is
# derived from the board, so the firmware tables come from the board file
# too. The fallback password is made up for this run only.
relay_settings() {
  export LOOKWATCH_FIRMWARE_ROOT=${LOOKWATCH_FIRMWARE_ROOT:-none}
  export LOOKWATCH_RELAYACCOUNTDOMAIN=@relay.lookwatch.test
  export LOOKWATCH_RELAYDOMAIN=relay.lookwatch.test
  export LOOKWATCH_FALLBACKRELAYUSER=lookwatch-fallback
  LOOKWATCH_FALLBACKRELAYPASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  export LOOKWATCH_FALLBACKRELAYPASSWORD
}

# start_whole_pc: everything scripts/run starts (bus, board-service,
# push-sink, relay settings, the server and through it the relay companion),
# with the six fans of the default board calibrated; waits until hm_params
# answers, asks query_fan_info once, so both reports have been built, and
# lists the processes in `processes` (see system_processes).
start_whole_pc() {
  write_calibration_data 6
  start_board
  start_push_sink
  relay_settings
  start_server hm_params
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/query_fan_info"
  mapfile -t processes < <(system_processes)
}

# system_processes: one "name pid" line per process of the simulated PC
# that runs now.
system_processes() {
  echo "server $server_pid"
  echo "dbus-daemon $bus_pid"
  echo "board-service $board_pid"
  if [ -n "${push_pid:-}" ]; then echo "push-sink $push_pid"; fi
  local relay
  relay=$(pgrep -P "$server_pid" -x QORVRelayWS | head -n1 || true)
  if [ -n "$relay" ]; then echo "QORVRelayWS $relay"; fi
}

# cpu_ticks PID: user + system time of the process (all its threads), in
# clock ticks (getconf CLK_TCK per second).
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
