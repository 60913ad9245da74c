#!/usr/bin/env bash
# query_fan_info and set_fan_rpm under load on the simulated six-fan board
# through a private bus: 1 and 8 concurrent keep-alive clients (or the levels
# in CLIENTS), each level for SECONDS (default 10). Every fan is marked
# calibrated with a data file written before the server starts, so
# set_fan_rpm does its whole sequence.
#   bench/fan/run.sh [BIN_DIR] [SECONDS]
#   CLIENTS="1 8 64" COMMANDS=query_fan_info bench/fan/run.sh
# BIN_DIR defaults to build/default/bin and must hold KROLookwatchServer,
# board-service and command_load.
set -euo pipefail
. "$(dirname "$0")/../simulated_pc.sh"
seconds=${2:-10}

start_board

write_calibration_data 6

start_server query_fan_info

echo "sample: $(curl -s -X POST "http://127.0.0.1:$port/query_fan_info" | tr -d '\n' | head -c 300)"
for command in ${COMMANDS:-query_fan_info set_fan_rpm}; do
  for clients in ${CLIENTS:-1 8}; do
    "$bin/command_load" --port "$port" --command "$command" --clients "$clients" --fans 6 --seconds "$seconds"
  done
done
