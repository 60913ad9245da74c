#!/usr/bin/env bash
# Idle cost of the simulated PC: start everything scripts/run starts (server,
# bus daemon, board-service, push-sink, the relay companion), answer one
# hm_params and one query_fan_info, then leave it alone for MINUTES (default
# 10). Prints, per process, the CPU it used over those minutes (% of one
# core) and its memory at the end: resident set (VmRSS) and proportional set
# (Pss of smaps_rollup, where the kernel has it).
#   bench/idle/run.sh [BIN_DIR] [MINUTES]
# BIN_DIR defaults to build/default/bin.
set -euo pipefail
. "$(dirname "$0")/../simulated_pc.sh"
minutes=${2:-10}

start_whole_pc

declare -A before
for line in "${processes[@]}"; do
  read -r name pid <<<"$line"
  before[$name]=$(cpu_ticks "$pid")
done
t0=$EPOCHREALTIME
sleep "$(awk -v m="$minutes" 'BEGIN { print m * 60 }')"
t1=$EPOCHREALTIME
seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')

kb() {  # kB of the line "$2:" in the file $1, or "n/a"
  awk -v key="$2:" '$1 == key { print $2; found = 1 } END { if (!found) print "n/a" }' "$1" 2>/dev/null || echo n/a
}
total_ticks=0
total_rss=0
total_pss=0
for line in "${processes[@]}"; do
  read -r name pid <<<"$line"
  if [ ! -d "/proc/$pid" ]; then
    echo "idle $name: exited during the idle time"
    continue
  fi
  ticks=$(($(cpu_ticks "$pid") - before[$name]))
  rss=$(kb "/proc/$pid/status" VmRSS)
  pss=$(kb "/proc/$pid/smaps_rollup" Pss)
  total_ticks=$((total_ticks + ticks))
  [ "$rss" = n/a ] || total_rss=$((total_rss + rss))
  [ "$pss" = n/a ] || total_pss=$((total_pss + pss))
  printf 'idle %s: cpu=%s %% of one core over %s s, rss=%s kB, pss=%s kB\n' "$name" \
    "$(awk -v t="$ticks" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t * 100 / hz / s }')" \
    "$seconds" "$rss" "$pss"
done
printf 'idle all processes: cpu=%s %% of one core over %s s, rss=%s kB, pss=%s kB\n' \
  "$(awk -v t="$total_ticks" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t * 100 / hz / s }')" \
  "$seconds" "$total_rss" "$total_pss"
