#!/usr/bin/env bash
# Installs what is missing, builds, imports the bundled example into a fresh
# store and reads some of it back through libtarnMt4.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
store=$(mktemp -d)/store
trap 'rm -rf "$(dirname "$store")"' EXIT
# The example's times are read as local standard time; fix the zone so the
# times printed below are the same everywhere.
export TZ=UTC
echo "== importing examples/prices.csv into $store"
build/tarnConsole --path "$store" --delta 60 --import examples/prices.csv --subKindName demo
echo "== files written"
(cd "$store" && find . -type f | sort)
from=$(date -u -d '2024-03-15 09:30:00' +%s)
echo "== read back through libtarnMt4"
build/tarnReadBack build/libtarnMt4.so "$store" 60 EURUSD demo "$from" 5
build/tarnReadBack build/libtarnMt4.so "$store" 60 GBPUSD demo "$from" 5
