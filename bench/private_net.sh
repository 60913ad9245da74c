# Sourced first by every benchmark that starts the server. The server
# announces itself by multicast on every adapter, so the benchmark re-runs
# itself in a private network namespace with loopback only and nothing
# leaves the machine (unshare -n needs root).
if [ -z "${LW_BENCH_PRIVATE_NET:-}" ]; then
  exec env LW_BENCH_PRIVATE_NET=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
