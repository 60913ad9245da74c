#!/usr/bin/env bash
# hm_params under load against the simulated board through a private bus:
# 1, 8 and 32 concurrent keep-alive clients (or the levels in CLIENTS), each
# level for SECONDS (default 10). Prints requests/s, p50/p99 latency and the
# CPU time one request costs in the server, the bus daemon and board-service
# together.
#   bench/hm_params/run.sh [BIN_DIR] [SECONDS]
#   CLIENTS="1 8 64" bench/hm_params/run.sh
# BIN_DIR defaults to build/default/bin and must hold KROLookwatchServer,
# board-service and command_load.
set -euo pipefail
. "$(dirname "$0")/../simulated_pc.sh"
seconds=${2:-10}

start_board

start_server hm_params

ticks() {  # of the three processes together
  echo $(($(cpu_ticks "$server_pid") + $(cpu_ticks "$bus_pid") + $(cpu_ticks "$board_pid")))
}

echo "sample: $(curl -s -X POST "http://127.0.0.1:$port/hm_params" | tr -d '\n' | head -c 400)"
for clients in ${CLIENTS:-1 8 32}; do
  before=$(ticks)
  line=$("$bin/command_load" --command hm_params --expect cpu_freq --port "$port" --clients "$clients" --seconds "$seconds")
  after=$(ticks)
  requests=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$line")
  cpu_ms=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.3f", n ? t * 1000 / hz / n : 0 }')
  echo "$line cpu_ms_per_request=$cpu_ms"
done
