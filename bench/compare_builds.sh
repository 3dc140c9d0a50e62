#!/usr/bin/env bash
# Runs one benchmark program of two builds in turns, one round each at a time,
# so that a change in the machine's load falls on both alike, and prints the
# median time per iteration of each and their ratio:
#   bench/compare_builds.sh rounds program-a program-b [benchmark flags...]
set -euo pipefail
rounds=$1 a=$2 b=$3
shift 3
for ((i = 0; i < rounds; ++i)); do
  for program in "$a" "$b"; do
    "$program" --benchmark_repetitions=1 --benchmark_format=csv "$@" 2>/dev/null |
      awk -F, -v p="$program" '/^"BM_/ {
        u = $5; gsub(/"/, "", u)
        print p, $1, $3 * (u == "ns" ? 1e-6 : u == "us" ? 1e-3 : u == "s" ? 1e3 : 1)
      }'
  done
done | python3 -c '
import statistics, sys
times = {}
for line in sys.stdin:
    program, name, ms = line.split()
    times.setdefault(name, {}).setdefault(program, []).append(float(ms))
a, b = sys.argv[1:3]
for name, by in times.items():
    if a in by and b in by:
        ma, mb = statistics.median(by[a]), statistics.median(by[b])
        print(f"{name}: {ma:.2f} ms / {mb:.2f} ms = {ma / mb:.2f}x")
' "$a" "$b"
