#!/usr/bin/env bash
# End-to-end throughput, and memory while Kafka is unreachable.
#
#   bench/e2e_throughput.sh [--records N] [--pairs P] [--acks A] [--partitions K]
#                           [--build DIR] [--profile DIR]
#     quorvex moves N generated records (M and B2, one metric each) from a local
#     broker (ruvo-sim, injecting as fast as the subscribers take them) into a
#     local Kafka (kafka-mock, its topics of K partitions, default 64). In the
#     same run, kcat produces the same N export records (the same JSON lines)
#     into the same Kafka with quorvex's batch limits and acknowledgements, and
#     librdkafka's own partitioner for key-less messages. Both rates are
#     measured the same way, by polling the
#     topics' end offsets from the first record seen to the last; P pairs (default
#     3) run in turn and the median of their ratios is reported, with the CPU
#     seconds (user + system) each spent per million records, which load moves
#     less than rates. --acks sets "kafka/required_acks" ("all", the service's
#     default, "1" or "0") for quorvex and the same acknowledgement (and, with
#     "all", idempotence) for kcat. --profile records quorvex's CPU profile of
#     every pair with perf (call graphs) into DIR.
#
#   bench/e2e_throughput.sh --allocations [--records N] [--build DIR]
#     Heap allocations of quorvex per record: it moves N/10 and then N records
#     with every allocation counted (bench/alloc_count.c, preloaded), and the
#     difference per record is reported, start-up cancelling out. The producer's
#     copy of each record is one of them.
#
#   bench/e2e_throughput.sh --instructions [--records N] [--build DIR]
#     Instructions per record of the whole quorvex process and of kcat, counted
#     with callgrind (load does not move them): each moves N/5 and then N records
#     (default N here 100000), and the difference per record is reported.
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
pairs=3
partitions=64
acks=all
build=build/release
kafka_down=0
profile=
allocations=0
instructions=0
while [ $# -gt 0 ]; do
  case "$1" in
    --records) records="$2"; shift ;;
    --pairs) pairs="$2"; shift ;;
    --acks) acks="$2"; shift ;;
    --build) build="$2"; shift ;;
    --profile) profile="$2"; shift ;;
    --allocations) allocations=1 ;;
    --instructions) instructions=1; [ "$records" = 2000000 ] && records=100000 ;;
    --kafka-down) kafka_down="$2"; shift ;;
    --partitions) partitions="$2"; shift ;;
    -h|--help) sed -n '2,36p' "$0"; exit 0 ;;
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

bootstrap=
start_kafka() {
  rm -f "$work/kafka.out"  # a file of an earlier run would give its address
  "$build/tools/kafka-mock/kafka-mock" --topic "kestrava:$partitions" --topic "reference:$partitions" \
    >"$work/kafka.out" 2>"$work/kafka.err" &
  pids+=($!)
  wait_for_file "$work/kafka.out"
  bootstrap=$(head -n1 "$work/kafka.out")
}

# Polls topic until it holds n records; prints "rate seconds": records per second
# from the first poll that saw records to the one that saw all of them. Fails
# when the producing process (pid) ended and no record has come for 5 seconds
# since, or after 10 minutes.
measure() {
  local topic=$1 n=$2 pid=$3 c=0 c0=0 t0= t limit ended= last=0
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
    if [ "$c" -ne "$last" ]; then ended=; last=$c; fi
    if [ -z "$ended" ] && ! kill -0 "$pid" 2>/dev/null; then ended=$(date +%s); fi
    if [ -n "$ended" ] && [ "$(date +%s)" -gt $((ended + 5)) ]; then
      echo "e2e_throughput: the producer of $topic ended with $c of $n records there" >&2
      [ ! -s "$work/quorvex_error.log" ] || tail -n 3 "$work/quorvex_error.log" >&2
      return 1
    fi
  done
  awk -v n="$n" -v c0="$c0" -v t0="$t0" -v t1="$t" \
    'BEGIN { d = t1 - t0; if (d <= 0) d = 0.1; printf "%.0f %.2f\n", (n - c0) / d, d }'
}

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) a running process has spent so far.
cpu_seconds() { awk -v t="$ticks" '{ printf "%.2f\n", ($14 + $15) / t }' "/proc/$1/stat"; }

# ruvo-sim and quorvex; the Kafka address is given. ruvo_ready_cpu: the CPU
# seconds ruvo-sim spent before it listened (making the records).
start_pipeline() {
  local kafka_host=$1 kafka_port=$2 generate=$3 pregenerate=${4:-}
  rm -f "$work/ruvo.port"
  "$build/tools/ruvo-sim/ruvo-sim" --port 0 --port-file "$work/ruvo.port" --generate "$generate" \
    --wait-bound 4 --max-queued 100000 $pregenerate --report "$work/ruvo-report.json" 2>"$work/ruvo.err" &
  pids+=($!)
  wait_for_file "$work/ruvo.port"
  ruvo_ready_cpu=$(cpu_seconds "${pids[-1]}")
  admin_port=$(free_port)
  env VANTOREL_SERVICE_QUORVEX_RUVO_HOST=127.0.0.1 \
      VANTOREL_SERVICE_QUORVEX_RUVO_PORT="$(cat "$work/ruvo.port")" \
      VANTOREL_SERVICE_QUORVEX_KAFKA_ADDR="$kafka_host" \
      VANTOREL_SERVICE_QUORVEX_KAFKA_PORT="$kafka_port" \
      VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=plaintext \
      VANTOREL_SERVICE_QUORVEX_KAFKA_REQUIRED_ACKS="$acks" \
      VANTOREL_SERVICE_QUORVEX_SERVER_ADDRESS="127.0.0.1:$admin_port" \
      VANTOREL_SERVICE_QUORVEX_LOG_FILE="$work/quorvex.log" \
      VANTOREL_SERVICE_QUORVEX_STATS_FILE="$work/quorvex_stats.json" \
      CONSUL_HTTP_ADDR=127.0.0.1:1 \
      ${preload:+LD_PRELOAD="$preload" ALLOC_COUNT_FILE="$work/allocations"} \
      "${wrap[@]}" "$build/src/quorvex/quorvex" 2>"$work/quorvex.err" &
  quorvex_pid=$!
  pids+=($quorvex_pid)
}

# A statistic's value from /stats ("sent", "errors", ... of kind message).
stat() {
  curl -s "http://127.0.0.1:$admin_port/stats" |
    grep -o "\"$1|ST\[[^]]*kind:message,operation:$2,units:operations\]\":{[^}]*}" |
    grep -o '"_value":[0-9]*' | cut -d: -f2
}

# A command prefix for quorvex and kcat (valgrind in --instructions).
wrap=(env)

# Total instructions in a callgrind output file.
callgrind_total() { sed -n 's/^summary: *//p; s/^totals: *//p' "$1" | head -n 1 | cut -d' ' -f1; }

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

# kcat_produce FILE TOPIC: the reference producer, with quorvex's default limits
# (batching, linger, queue and request limits, no compression), the
# acknowledgement of --acks, and librdkafka's default partitioner, which sticks
# to one partition for a while where quorvex balances every message.
kcat_acks=(-X request.required.acks=0)
case "$acks" in
  all|-1) kcat_acks=(-X request.required.acks=-1 -X enable.idempotence=true) ;;
  1) kcat_acks=(-X request.required.acks=1) ;;
esac
kcat_produce() {
  "${wrap[@]}" kcat -P -b "$bootstrap" -t "$2" "${kcat_acks[@]}" \
    -X batch.num.messages=131071 -X linger.ms=100 -X batch.size=1000000 -X message.max.bytes=1000000 \
    -X queue.buffering.max.messages=100000 -X queue.buffering.max.kbytes=65536 \
    -X compression.codec=none \
    -l "$1"
}

if [ "$instructions" = 1 ]; then
  command -v valgrind >/dev/null || { echo "e2e_throughput: valgrind is missing (scripts/bootstrap installs it)" >&2; exit 1; }
  # instructions_for N: instructions of quorvex and of kcat moving N records.
  instructions_for() {
    "$build/tools/ruvo-sim/ruvo-sim" --print-generated "$1" |
      "$build/tools/quorvex-parse/quorvex-parse" --values >"$work/export.jsonl"
    start_kafka
    wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/quorvex.callgrind")
    start_pipeline 127.0.0.1 "${bootstrap##*:}" "$1" --pregenerate
    measure kestrava "$1" "$quorvex_pid" >/dev/null
    kill -TERM "$quorvex_pid" "${pids[-2]}"
    wait "$quorvex_pid" || true
    wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/kcat.callgrind")
    kcat_produce "$work/export.jsonl" reference 2>/dev/null
    kill -TERM "${pids[-3]}"
    echo "$(callgrind_total "$work/quorvex.callgrind") $(callgrind_total "$work/kcat.callgrind")"
  }
  small=$((records / 5))
  read -r qa ka < <(instructions_for "$small")
  read -r qb kb < <(instructions_for "$records")
  awk -v qa="$qa" -v qb="$qb" -v ka="$ka" -v kb="$kb" -v s="$small" -v n="$records" 'BEGIN {
    q = (qb - qa) / (n - s); k = (kb - ka) / (n - s)
    printf "instructions per record (marginal, %d to %d records): quorvex %.0f, kcat %.0f, ratio %.2f\n", s, n, q, k, q / k }'
  exit 0
fi

if [ "$allocations" = 1 ]; then
  preload=$work/alloc_count.so
  cc -O2 -shared -fPIC -o "$preload" bench/alloc_count.c -ldl
  # allocations_for N: what quorvex allocated in all, moving N records.
  allocations_for() {
    start_kafka
    start_pipeline 127.0.0.1 "${bootstrap##*:}" "$1" --pregenerate
    measure kestrava "$1" "$quorvex_pid" >/dev/null
    kill -TERM "$quorvex_pid" "${pids[-2]}" "${pids[-3]}"
    wait "$quorvex_pid" || true
    cut -d' ' -f2 "$work/allocations"
  }
  small=$((records / 10))
  a=$(allocations_for "$small")
  b=$(allocations_for "$records")
  awk -v a="$a" -v b="$b" -v s="$small" -v n="$records" 'BEGIN {
    printf "quorvex heap allocations: %d moving %d records, %d moving %d: %.3f per record\n", a, s, b, n, (b - a) / (n - s) }'
  exit 0
fi

per_million() { awk -v s="$1" -v n="$records" 'BEGIN { printf "%.2f", s * 1000000 / n }'; }

# The reference input: the export records of exactly the generated records.
"$build/tools/ruvo-sim/ruvo-sim" --print-generated "$records" |
  "$build/tools/quorvex-parse/quorvex-parse" --values >"$work/export.jsonl"
lines=$(wc -l <"$work/export.jsonl")
[ "$lines" -eq "$records" ] || { echo "e2e_throughput: $lines export records for $records records" >&2; exit 1; }
echo "records: $records; pairs: $pairs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$profile" ] || mkdir -p "$profile"

ratios=()
for ((pair = 1; pair <= pairs; pair++)); do
  # A fresh Kafka for every pair: the topics start empty and its memory is the same.
  start_kafka
  kafka_pid=${pids[-1]}

  # The broker's records are made before it listens: a real broker's work happens
  # on other machines, so only delivering them shares this machine with quorvex.
  start_pipeline 127.0.0.1 "${bootstrap##*:}" "$records" --pregenerate
  ruvo_pid=${pids[-2]}
  r_ready=$ruvo_ready_cpu
  perf_pid=
  if [ -n "$profile" ]; then
    # perf follows the threads there are when it attaches: wait for the service
    # to have started them all (it answers once it serves).
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$admin_port/health" >/dev/null && break; sleep 0.05; done
    perf record -q -g -e cpu-clock -o "$profile/quorvex-$pair.data" -p "$quorvex_pid${PROFILE_ALSO:+,$ruvo_pid}" 2>"$profile/perf-$pair.err" &
    perf_pid=$!
  fi
  read -r q_rate q_secs < <(measure kestrava "$records" "$quorvex_pid")
  q_cpu=$(cpu_seconds "$quorvex_pid")
  r_cpu=$(cpu_seconds "$ruvo_pid")
  m_cpu=$(cpu_seconds "$kafka_pid")
  q_rss=$(peak_rss_kib "$quorvex_pid")
  q_sent=$(stat sent send)
  [ -z "$perf_pid" ] || { kill -TERM "$perf_pid"; wait "$perf_pid" || true; }
  kill -TERM "$quorvex_pid" "$ruvo_pid"
  wait "$quorvex_pid" || true
  wait "$ruvo_pid" || true

  (
    kcat_produce "$work/export.jsonl" reference
    times >"$work/kcat.times"
  ) &
  kcat_pid=$!
  pids+=($kcat_pid)
  read -r k_rate k_secs < <(measure reference "$records" "$kcat_pid")
  wait "$kcat_pid" || true
  m2_cpu=$(cpu_seconds "$kafka_pid")
  # The second line of times: the children's user and system time, "XmY.YYYs".
  k_cpu=$(sed -n 2p "$work/kcat.times" |
    awk '{ for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } } END { printf "%.2f\n", t }')
  kill -TERM "$kafka_pid"
  wait "$kafka_pid" || true

  ratio=$(awk -v q="$q_rate" -v k="$k_rate" 'BEGIN { printf "%.2f", q / k }')
  ratios+=("$ratio")
  echo "pair $pair: quorvex ${q_rate} records/s (${q_secs}s, CPU $(per_million "$q_cpu") s per million;" \
    "sent counted: ${q_sent}; peak RSS $((q_rss / 1024)) MiB);" \
    "kcat ${k_rate} records/s (${k_secs}s, CPU $(per_million "$k_cpu") s per million); ratio ${ratio}"
  # The machine's two other processes share its cores with the one measured.
  echo "  beside them, CPU s per million: broker $(per_million "$r_cpu") with quorvex" \
    "($(per_million "$(awk -v a="$r_cpu" -v b="$r_ready" 'BEGIN { print a - b }')") of it delivering);" \
    "Kafka $(per_million "$m_cpu") with quorvex, $(per_million "$(awk -v a="$m2_cpu" -v b="$m_cpu" 'BEGIN { print a - b }')") with kcat"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
echo "median ratio quorvex/kcat: ${median} (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
