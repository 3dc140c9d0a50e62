#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the store's tests
# (threads of one process attaching, writing and releasing at once among them)
# under ThreadSanitizer. Warnings fail every build, and so does a C++ file
# that clang-format would change.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/check-format.sh

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_WERROR=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_BENCH=OFF \
  -DTARN_WERROR=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" --timeout 900)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TSAN=ON -DTARN_BENCH=OFF \
  -DTARN_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target store_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L store --timeout 900)

# The kept fuzz inputs ran above as tests of each build; now a minute of
# fuzzing per harness (clang's libFuzzer with ASan and UBSan, in build-fuzz/).
fuzz/fuzz.sh "${TARN_FUZZ_SECONDS:-60}"
