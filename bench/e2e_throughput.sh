#!/usr/bin/env bash
# End-to-end throughput, and memory while Kafka is unreachable.
#
#   bench/e2e_throughput.sh [--records N] [--build DIR]
#     quorvex moves N generated records (M and B2, one metric each) from a local
#     broker (ruvo-sim, injecting as fast as the subscribers take them) into a
#     local Kafka (kafka-mock). In the same run, kcat produces the same N export
#     records (the same JSON lines) into the same Kafka with the producer
#     settings quorvex uses. Both rates are measured the same way, by polling the
#     topics' end offsets from the first record seen to the last, and their
#     ratio is reported.
#
#   bench/e2e_throughput.sh --kafka-down SECONDS [--build DIR]
#     quorvex runs with no Kafka reachable while ruvo-sim keeps sending; reports
#     its peak resident memory (VmHWM) and what it counted.
#
# Default N is 2000000; the build directory defaults to build/release (configured
# and built as needed).
set -euo pipefail
cd "$(dirname "$0")/.."

records=2000000
build=build/release
kafka_down=0
while [ $# -gt 0 ]; do
  case "$1" in
    --records) records="$2"; shift ;;
    --build) build="$2"; shift ;;
    --kafka-down) kafka_down="$2"; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "e2e_throughput: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target quorvex ruvo-sim kafka-mock quorvex-parse >/dev/null
command -v kcat >/dev/null || { echo "e2e_throughput: kcat is missing (scripts/bootstrap installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvex-e2e.XXXXXX)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

. scripts/local-services.sh

partitions=4
bootstrap=
start_kafka() {
  "$build/tools/kafka-mock/kafka-mock" --topic "kestrava:$partitions" --topic "reference:$partitions" \
    >"$work/kafka.out" 2>"$work/kafka.err" &
  pids+=($!)
  wait_for_file "$work/kafka.out"
  bootstrap=$(head -n1 "$work/kafka.out")
}

# Polls topic until it holds n records; prints "rate seconds": records per second
# from the first poll that saw records to the one that saw all of them.
measure() {
  local topic=$1 n=$2 c=0 c0=0 t0= t limit
  limit=$(( $(date +%s) + 600 ))
  while [ "$c" -lt "$n" ]; do
    sleep 0.1
    c=$(end_offsets "$topic" "$partitions")
    t=$(now)
    if [ -z "$t0" ] && [ "$c" -gt 0 ]; then t0=$t; c0=$c; fi
    if [ "$(date +%s)" -gt "$limit" ]; then
      echo "e2e_throughput: $topic holds $c of $n records after 10 minutes" >&2
      return 1
    fi
  done
  awk -v n="$n" -v c0="$c0" -v t0="$t0" -v t1="$t" \
    'BEGIN { d = t1 - t0; if (d <= 0) d = 0.1; printf "%.0f %.2f\n", (n - c0) / d, d }'
}

# ruvo-sim and quorvex; the Kafka address is given.
start_pipeline() {
  local kafka_host=$1 kafka_port=$2 generate=$3 pregenerate=${4:-}
  "$build/tools/ruvo-sim/ruvo-sim" --port 0 --port-file "$work/ruvo.port" --generate "$generate" \
    --wait-bound 4 --max-queued 100000 $pregenerate --report "$work/ruvo-report.json" 2>"$work/ruvo.err" &
  pids+=($!)
  wait_for_file "$work/ruvo.port"
  admin_port=$(free_port)
  env VANTOREL_SERVICE_QUORVEX_RUVO_HOST=127.0.0.1 \
      VANTOREL_SERVICE_QUORVEX_RUVO_PORT="$(cat "$work/ruvo.port")" \
      VANTOREL_SERVICE_QUORVEX_KAFKA_ADDR="$kafka_host" \
      VANTOREL_SERVICE_QUORVEX_KAFKA_PORT="$kafka_port" \
      VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=plaintext \
      VANTOREL_SERVICE_QUORVEX_SERVER_ADDRESS="127.0.0.1:$admin_port" \
      VANTOREL_SERVICE_QUORVEX_LOG_FILE="$work/quorvex.log" \
      VANTOREL_SERVICE_QUORVEX_STATS_FILE="$work/quorvex_stats.json" \
      CONSUL_HTTP_ADDR=127.0.0.1:1 \
      "$build/src/quorvex/quorvex" 2>"$work/quorvex.err" &
  quorvex_pid=$!
  pids+=($quorvex_pid)
}

# A statistic's value from /stats ("sent", "errors", ... of kind message).
stat() {
  curl -s "http://127.0.0.1:$admin_port/stats" |
    grep -o "\"$1|ST\[[^]]*kind:message,operation:$2,units:operations\]\":{[^}]*}" |
    grep -o '"_value":[0-9]*' | cut -d: -f2
}

peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

if [ "$kafka_down" -gt 0 ]; then
  # Nothing listens on this port: every connection attempt is refused.
  start_pipeline 127.0.0.1 "$(free_port)" 1000000000
  sleep "$kafka_down"
  rss=$(peak_rss_kib "$quorvex_pid")
  echo "kafka down for ${kafka_down}s: quorvex peak RSS $((rss / 1024)) MiB;" \
    "received $(stat received ruvo), send errors $(stat errors send), dropped $(stat dropped send)"
  exit 0
fi

start_kafka
echo "records: $records; local Kafka at $bootstrap"

# The reference input: the export records of exactly the generated records.
"$build/tools/ruvo-sim/ruvo-sim" --print-generated "$records" |
  "$build/tools/quorvex-parse/quorvex-parse" --values >"$work/export.jsonl"
lines=$(wc -l <"$work/export.jsonl")
[ "$lines" -eq "$records" ] || { echo "e2e_throughput: $lines export records for $records records" >&2; exit 1; }

# The broker's records are made before it listens: a real broker's work happens
# on other machines, so only delivering them shares this machine with quorvex.
start_pipeline 127.0.0.1 "${bootstrap##*:}" "$records" --pregenerate
read -r q_rate q_secs < <(measure kestrava "$records")
q_rss=$(peak_rss_kib "$quorvex_pid")
q_sent=$(stat sent send)
kill -TERM "$quorvex_pid"
wait "$quorvex_pid" || true

# kcat with the producer properties quorvex sets by default (batching, linger,
# queue and request limits, no acknowledgement, no compression).
kcat -P -b "$bootstrap" -t reference \
  -X batch.num.messages=131071 -X linger.ms=100 -X batch.size=1000000 -X message.max.bytes=1000000 \
  -X queue.buffering.max.messages=262142 -X queue.buffering.max.kbytes=65536 \
  -X sticky.partitioning.linger.ms=0 -X request.required.acks=0 -X compression.codec=none \
  -l "$work/export.jsonl" &
kcat_pid=$!
pids+=($kcat_pid)
read -r k_rate k_secs < <(measure reference "$records")
wait "$kcat_pid" || true

echo "quorvex: ${q_rate} records/s (${q_secs}s; sent counted: ${q_sent}; peak RSS $((q_rss / 1024)) MiB)"
echo "kcat:    ${k_rate} records/s (${k_secs}s)"
awk -v q="$q_rate" -v k="$k_rate" 'BEGIN { printf "ratio quorvex/kcat: %.2f\n", q / k }'
