#!/usr/bin/env bash
# Instructions per record of `quorvex-parse --values`, counted with callgrind
# (the count does not move with the machine's load, unlike a rate).
#
#   bench/parse_instructions.sh [--build DIR] [--small N] [--large N]
#
# ruvo-sim --print-generated writes M and one-metric B2 records in turn; they are
# split by kind into an M-only and a B2-only input. Each kind is parsed at two
# sizes (default 20000 and 100000 records) and the difference of the two totals
# divided by the difference of the sizes is the marginal cost of one record:
# start-up and the first-use costs cancel out. The build directory defaults to
# build/release (configured as a Release build and built as needed).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
small=20000
large=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift ;;
    --small) small="$2"; shift ;;
    --large) large="$2"; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "parse_instructions: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$large" -le "$small" ]; then
  echo "parse_instructions: --large must exceed --small" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "parse_instructions: valgrind is missing (scripts/bootstrap installs it)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target quorvex-parse ruvo-sim >/dev/null
parse="$build/tools/quorvex-parse/quorvex-parse"
sim="$build/tools/ruvo-sim/ruvo-sim"

work=$(mktemp -d /tmp/quorvex-parse-instr.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Both kinds alternate, so 2 * large generated records hold large of each.
"$sim" --print-generated $((2 * large)) >"$work/all"
grep '^M	' "$work/all" >"$work/m.all" || true
grep '^B2	' "$work/all" >"$work/b2.all" || true
for kind in m b2; do
  have=$(wc -l <"$work/$kind.all")
  if [ "$have" -lt "$large" ]; then
    echo "parse_instructions: ruvo-sim gave only $have $kind records" >&2
    exit 1
  fi
done

# Total instructions (Ir) of one run of quorvex-parse --values over a file.
instructions() {
  local input=$1 out="$work/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$parse" --values "$input" >"$work/values" 2>"$work/valgrind.err" || {
    cat "$work/valgrind.err" >&2
    exit 1
  }
  sed -n 's/^summary: *//p; s/^totals: *//p' "$out" | head -n 1 | cut -d' ' -f1
}

echo "quorvex-parse --values, instructions per record (marginal, $small to $large records)"
for kind in m b2; do
  head -n "$small" "$work/$kind.all" >"$work/$kind.small"
  head -n "$large" "$work/$kind.all" >"$work/$kind.large"
  a=$(instructions "$work/$kind.small")
  b=$(instructions "$work/$kind.large")
  label=M
  [ "$kind" = b2 ] && label=B2
  awk -v k="$label" -v a="$a" -v b="$b" -v n=$((large - small)) \
    'BEGIN { printf "%-3s %8.0f   (Ir %d at %d records, %d at %d)\n", k, (b - a) / n, a, '"$small"', b, '"$large"' }'
done
