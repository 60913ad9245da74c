#!/usr/bin/env bash
# CPU time a phone's poll costs the whole simulated PC: server, bus daemon,
# board-service, push-sink and the relay companion (everything scripts/run
# starts). A poll is one hm_params and one query_fan_info.
#   bench/poll_cost/run.sh [BIN_DIR] [SECONDS] [POLL_SECONDS]
# 1. idle baseline: POLL_SECONDS (default 60) without requests;
# 2. tight loop: each command from one keep-alive client for SECONDS
#    (default 10); CPU per request with the idle baseline taken out;
# 3. a phone polling both once a second for POLL_SECONDS (one connection
#    per poll, as curl makes it): % of one core across all processes.
# BIN_DIR defaults to build/default/bin and must hold KROLookwatchServer,
# board-service, push-sink, QORVRelayWS and command_load.
set -euo pipefail
. "$(dirname "$0")/../simulated_pc.sh"
seconds=${2:-10}
poll_seconds=${3:-60}

start_whole_pc

# Ticks of every process, as "name=ticks ..." and their sum.
declare -A mark
take_mark() {
  local line name pid
  mark=()
  for line in "${processes[@]}"; do
    read -r name pid <<<"$line"
    mark[$name]=$(cpu_ticks "$pid")
  done
}
sum_since() {  # ticks used by all processes since the array named $1
  local -n since=$1
  local total=0 name
  take_mark
  for name in "${!mark[@]}"; do total=$((total + mark[$name] - since[$name])); done
  echo "$total"
}
ms() { awk -v t="$1" -v hz="$hz" -v n="$2" 'BEGIN { printf "%.3f", n ? t * 1000 / hz / n : 0 }'; }
percent() { awk -v t="$1" -v hz="$hz" -v s="$2" 'BEGIN { printf "%.3f", t * 100 / hz / s }'; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

listing=""
for line in "${processes[@]}"; do listing+=" ${line/ /=}"; done
echo "processes:$listing"

# 1. Idle baseline.
take_mark
declare -A start
for k in "${!mark[@]}"; do start[$k]=${mark[$k]}; done
t0=$(now)
sleep "$poll_seconds"
idle_ticks=$(sum_since start)
idle_seconds=$(elapsed "$t0" "$(now)")
idle_rate=$(awk -v t="$idle_ticks" -v s="$idle_seconds" 'BEGIN { print t / s }')  # ticks per second
echo "idle baseline: $(percent "$idle_ticks" "$idle_seconds") % of one core over ${idle_seconds} s (all processes)"

# 2. Tight loop, one command at a time.
declare -A per_request
for command in hm_params query_fan_info; do
  expect=()
  [ "$command" = hm_params ] && expect=(--expect cpu_freq)
  take_mark
  for k in "${!mark[@]}"; do start[$k]=${mark[$k]}; done
  t0=$(now)
  line=$("$bin/command_load" --command "$command" "${expect[@]}" --port "$port" --clients 1 --seconds "$seconds")
  t1=$(now)
  requests=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$line")
  errors=$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' <<<"$line")
  take_mark
  detail=""
  total=0
  for k in $(printf '%s\n' "${!mark[@]}" | sort); do
    used=$((mark[$k] - start[$k]))
    total=$((total + used))
    detail+=" $k=$(ms "$used" "$requests")"
  done
  net=$(awk -v t="$total" -v r="$idle_rate" -v s="$(elapsed "$t0" "$t1")" 'BEGIN { n = t - r * s; print (n > 0 ? n : 0) }')
  per_request[$command]=$(ms "$net" "$requests")
  echo "tight loop $command: requests=$requests errors=$errors cpu_ms_per_request=${per_request[$command]} (idle baseline taken out; per process, with it:$detail)"
done
poll_ms=$(awk -v a="${per_request[hm_params]}" -v b="${per_request[query_fan_info]}" 'BEGIN { printf "%.3f", a + b }')
echo "one poll (hm_params + query_fan_info), tight loop: $poll_ms ms CPU = $(awk -v m="$poll_ms" 'BEGIN { printf "%.3f", m / 10 }') % of one core at one poll per second"

# 3. A phone polling both every second.
take_mark
for k in "${!mark[@]}"; do start[$k]=${mark[$k]}; done
t0=$(now)
polls=0
failed=0
for ((i = 1; i <= poll_seconds; i++)); do
  codes=$(curl -s -X POST -o /dev/null -o /dev/null -w '%{http_code}\n' --max-time 5 \
    "http://127.0.0.1:$port/hm_params" "http://127.0.0.1:$port/query_fan_info" || true)
  polls=$((polls + 1))
  [ "$(grep -c '^200$' <<<"$codes")" -eq 2 ] || failed=$((failed + 1))
  # Sleep until the next whole second after the start, so polls do not drift.
  wait_s=$(awk -v t0="$t0" -v i="$i" -v now="$EPOCHREALTIME" 'BEGIN { w = t0 + i - now; printf "%.3f", (w > 0 ? w : 0) }')
  sleep "$wait_s"
done
poll_ticks=$(sum_since start)
poll_elapsed=$(elapsed "$t0" "$(now)")
echo "phone polling both every second: $(percent "$poll_ticks" "$poll_elapsed") % of one core over ${poll_elapsed} s, all processes (idle baseline $(percent "$idle_ticks" "$idle_seconds") %), polls=$polls failed=$failed"
