// The store's write and read loops as a terminal program runs them: through
// the exports of the loaded libtarnMt4, one call per value, against LMDB kept
// under /dev/shm (one write transaction per value) in the same run. Prints
// each pair as a ratio at the end: above 1 means the exports are faster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LmdbBaseline.h"
#include "RatioReporter.h"
#include "terminal/tests/TarnLibrary.h"

namespace {

constexpr double kDelta = 60;
constexpr double kFirstTime = 1600000000;
constexpr int kRun = 1000;
constexpr int kWrites = 200000;
constexpr std::uint32_t kLmdbWriteSeries = 1, kLmdbReadSeries = 2;

// One memory-only store for the whole run, opened through the library.
struct TarnStore {
  TarnStore() : lib(TARN_MT4_LIBRARY) {
    name = "null:\\tarnbench_" + std::to_string(getpid());
    handle = lib.init(name.c_str(), kDelta);
    kind = lib.registerKind(handle, "EURUSD", 0);
    writeKind = lib.registerKind(handle, "GBPUSD", 0);
    subKind = lib.registerSubKind(handle, kind, "bid", 0);
    readSubKind = lib.registerSubKind(handle, kind, "ask", 0);
    if (handle < 4 || kind < 0 || writeKind < 0 || subKind < 0 || readSubKind < 0) {
      std::fprintf(stderr, "tarn store could not be opened\n");
      std::exit(1);
    }
    for (int i = 0; i < kRun; ++i) {
      lib.setTimedValueSubKind(handle, readSubKind, kFirstTime + i * kDelta, 1.0 + i);
    }
  }
  ~TarnStore() {
    lib.deinit(handle);
    // Its kernel objects carry the name with every byte but letters and
    // digits as two hex digits: "null:\tarnbench_" is "null3a5ctarnbench5f".
    const std::string key = "tarnshma_null3a5ctarnbench5f" + std::to_string(getpid()) + "_";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (entry.path().filename().string().find(key) != std::string::npos) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }

  TarnLibrary lib;
  std::string name;
  int handle, kind, writeKind, subKind, readSubKind;
};

// Both sides, each holding the same 1000 values to read back, made before the
// benchmarks run and closed after.
struct Sides {
  Sides() {
    for (int i = 0; i < kRun; ++i) {
      lmdb.put(kLmdbReadSeries, static_cast<std::int64_t>(kFirstTime + i * kDelta), 1.0 + i);
    }
  }
  TarnStore tarn;
  bench::LmdbBaseline lmdb;
};

std::unique_ptr<Sides> g_sides;

// Consecutive times from `time` on, which the next run of the benchmark
// carries on from.
void exportWrites(benchmark::State &state, tarn_setTimedValue_fn set, int id, double &time) {
  const int handle = g_sides->tarn.handle;
  for (auto _ : state) {
    if (set(handle, id, time, 1.5) != 0) state.SkipWithError("write");
    time += kDelta;
  }
}

void BM_ExportsWriteKind(benchmark::State &state) {
  static double time = kFirstTime;
  exportWrites(state, g_sides->tarn.lib.setTimedValueKind, g_sides->tarn.writeKind, time);
}
BENCHMARK(BM_ExportsWriteKind)->Iterations(kWrites);

// A fold of 33 consecutive times every 33 writes.
void BM_ExportsWriteSubKind(benchmark::State &state) {
  static double time = kFirstTime;
  exportWrites(state, g_sides->tarn.lib.setTimedValueSubKind, g_sides->tarn.subKind, time);
}
BENCHMARK(BM_ExportsWriteSubKind)->Iterations(kWrites);

void BM_LmdbWrite(benchmark::State &state) {
  static auto time = static_cast<std::int64_t>(kFirstTime);
  bench::lmdbWrites(state, g_sides->lmdb, kLmdbWriteSeries, time,
                    static_cast<std::int64_t>(kDelta));
}
BENCHMARK(BM_LmdbWrite)->Iterations(kWrites);

// 1000 consecutive values of a sub-kind in one call.
void BM_ExportsRead1000(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  std::vector<double> out(kRun);
  for (auto _ : state) {
    if (s.lib.getTimedValuesSubKind(s.handle, s.readSubKind, kFirstTime, kDelta, kRun,
                                    out.data()) != kRun) {
      state.SkipWithError("read");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ExportsRead1000);

// The same 1000 values, one call each.
void BM_ExportsRead1000OneByOne(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  for (auto _ : state) {
    for (int i = 0; i < kRun; ++i) {
      double value;
      if (s.lib.getTimedValuesSubKind(s.handle, s.readSubKind, kFirstTime + i * kDelta, kDelta, 1,
                                      &value) != 1) {
        state.SkipWithError("read");
      }
      benchmark::DoNotOptimize(value);
    }
  }
}
BENCHMARK(BM_ExportsRead1000OneByOne);

void BM_LmdbScan1000(benchmark::State &state) {
  bench::lmdbScans(state, g_sides->lmdb, kLmdbReadSeries, static_cast<std::int64_t>(kFirstTime),
                   kRun);
}
BENCHMARK(BM_LmdbScan1000);

}  // namespace

int main(int argc, char **argv) {
  return bench::runAndCompare(
      argc, argv, "exports against LMDB (LMDB time / exports time)",
      {
          {"writes to a kind", "BM_LmdbWrite", "BM_ExportsWriteKind"},
          {"writes to a sub-kind", "BM_LmdbWrite", "BM_ExportsWriteSubKind"},
          {"read of 1000 values, one call", "BM_LmdbScan1000", "BM_ExportsRead1000"},
          {"read of 1000 values, one call each", "BM_LmdbScan1000", "BM_ExportsRead1000OneByOne"},
      },
      [] { g_sides = std::make_unique<Sides>(); }, [] { g_sides.reset(); });
}
