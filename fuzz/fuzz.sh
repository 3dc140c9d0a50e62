#!/usr/bin/env bash
# Builds the harnesses with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then fuzzes each for a while:
#   fuzz/fuzz.sh [seconds per harness (60)] [harness...]
# The kept inputs of fuzz/corpus/<harness>/ seed each run and are not
# changed; what a run finds new goes to a scratch folder. An input that makes
# a harness fail is left as build-fuzz/<harness>-crash-*: keep it in
# fuzz/corpus/<harness>/ once the fault is fixed, so that every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh  # clang and its libFuzzer runtime among the rest
seconds=${1:-60}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(store_file block_file csv_line)

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
  -DTARN_FUZZ=ON -DTARN_BENCH=OFF -DTARN_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${harnesses[@]/#/fuzz_}"

# Block files are written and read back on every input: memory, not a disk.
scratch_root=/dev/shm
[ -w "$scratch_root" ] || scratch_root=${TMPDIR:-/tmp}
for h in "${harnesses[@]}"; do
  found=$(mktemp -d "$scratch_root/tarn-fuzz-found-XXXXXX")
  maxlen=4096
  [ "$h" = block_file ] && maxlen=270000  # a whole block file is 262189 bytes
  echo "fuzzing $h for ${seconds}s"
  status=0
  TMPDIR=$scratch_root ASAN_OPTIONS=detect_leaks=1 \
    "build-fuzz/fuzz_$h" -max_total_time="$seconds" -max_len="$maxlen" -timeout=60 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="build-fuzz/$h-" \
    "$found" "fuzz/corpus/$h" 2>"build-fuzz/$h.log" || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "build-fuzz/$h.log" || true
  rm -rf "$found"
  if ((status != 0)); then
    tail -n 60 "build-fuzz/$h.log"
    echo "fuzz_$h failed; the input is in build-fuzz/$h-*" >&2
    exit "$status"
  fi
done
echo "fuzz: ${#harnesses[@]} passed, 0 failed"
