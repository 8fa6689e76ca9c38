# Shell helpers shared by scripts/demo and bench/e2e_throughput.sh, which run
# quorvex between the local broker (ruvo-sim) and the local Kafka (kafka-mock).
# Sourced, not run: it only defines functions.

# A port on loopback that nothing answers on.
free_port() {
  local low p
  # Below the kernel's range for the local ports of outgoing connections: a
  # connection made before the port is bound cannot take it.
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 20001 ] || low=60001
  while true; do
    p=$(shuf -i "20000-$((low - 1))" -n 1)
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

# Waits up to 10 seconds for a file to have content; fails when it has none.
wait_for_file() {
  for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "$1 never appeared" >&2
  return 1
}

# end_offsets TOPIC PARTITIONS: the sum of the topic's end offsets on the Kafka
# at $bootstrap, that is what it received. The local Kafka keeps only the newest
# few MiB of each partition, so reading the records back would undercount.
end_offsets() {
  local args=() p
  for ((p = 0; p < $2; p++)); do args+=(-t "$1:$p:-1"); done
  kcat -Q -b "$bootstrap" "${args[@]}" 2>/dev/null | awk '{ n += $NF } END { print n + 0 }'
}
