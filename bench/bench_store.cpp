// The store's own write and read paths (tarn::Manager called directly)
// against LMDB kept in memory under /dev/shm, one write transaction per value,
// the rounds of both interleaved. Prints each pair as a ratio of the same run
// with its goal, and where the two sides differ: above 1 means the store is
// faster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "InterleavedRounds.h"
#include "LmdbBaseline.h"
#include "RatioReporter.h"
#include "TempFolder.h"
#include "platform/names.h"
#include "shm/ShmContext.h"
#include "store/Manager.h"

namespace {

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kFirstTime = 1600000000;
constexpr int kRun = 1000;
constexpr int kWrites = 330000;  // a multiple of 33: whole folds only
constexpr std::uint32_t kLmdbWriteSeries = 1, kLmdbReadSeries = 2;
constexpr int kRounds = 5;

// A store in a folder under /dev/shm, so that blocks leaving memory are
// written to files in memory, as LMDB's pages are.
struct TarnStore {
  TarnStore() : folder("/dev/shm/tarnbench_store_XXXXXX"), path(folder.file("store")) {
    manager = tarn::Manager::getInstance(path.c_str(), kDelta);
    kind = manager->registerKind("EURUSD", 0);
    writeKind = manager->registerKind("GBPUSD", 0);
    subKind = manager->registerSubKind(kind, "bid", 0);
    readSubKind = manager->registerSubKind(manager->registerKind("USDJPY", 0), "ask", 0);
    for (int i = 0; i < kRun; ++i) {
      manager->setTimedValueSubKind(readSubKind, kFirstTime + i * kDelta, 1.0 + i);
    }
  }
  ~TarnStore() {
    manager.reset();  // the last release writes the store
    ::unlink(posixObjectPath(ShmContext::mutexName(path.c_str()).c_str()).c_str());
    ::unlink(posixObjectPath(ShmContext::segmentName(path.c_str()).c_str()).c_str());
  }

  bench::TempFolder folder;
  std::string path;
  tarn::ManagerPtr manager;
  tarn::Kind kind, writeKind;
  tarn::SubKind subKind, readSubKind;
};

// Both sides, each holding the same 1000 values to read back, for the run.
struct Sides {
  Sides() {
    for (int i = 0; i < kRun; ++i) lmdb.put(kLmdbReadSeries, kFirstTime + i * kDelta, 1.0 + i);
  }
  TarnStore tarn;
  bench::LmdbBaseline lmdb;
};

std::unique_ptr<Sides> g_sides;

// Consecutive times of a kind: nothing to fold. Every round carries on from
// the last time of the one before, as LMDB's does: new values only.
void BM_StoreWriteKind(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  static std::int64_t time = kFirstTime;
  for (auto _ : state) {
    s.manager->setTimedValueKind(s.writeKind, time, 1.5);
    time += kDelta;
  }
}
BENCHMARK(BM_StoreWriteKind)->Iterations(kWrites);

// Consecutive times of a sub-kind: a fold of 33 times every 33 writes.
void BM_StoreWriteSubKind(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  static std::int64_t time = kFirstTime;
  double value = 1.0;
  for (auto _ : state) {
    s.manager->setTimedValueSubKind(s.subKind, time, value);
    time += kDelta;
    value += 0.25;
  }
}
BENCHMARK(BM_StoreWriteSubKind)->Iterations(kWrites);

void BM_LmdbWrite(benchmark::State &state) {
  static std::int64_t time = kFirstTime;
  bench::lmdbWrites(state, g_sides->lmdb, kLmdbWriteSeries, time, kDelta);
}
BENCHMARK(BM_LmdbWrite)->Iterations(kWrites);

void BM_StoreRead1000(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  std::vector<double> out(kRun);
  for (auto _ : state) {
    if (s.manager->getTimedValuesSubKind(s.readSubKind, kFirstTime, kDelta, kRun, out.data()) !=
        kRun) {
      state.SkipWithError("read");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StoreRead1000);

// The same 1000 values, one call each.
void BM_StoreRead1000OneByOne(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  for (auto _ : state) {
    for (int i = 0; i < kRun; ++i) {
      double value;
      if (s.manager->getTimedValuesSubKind(s.readSubKind, kFirstTime + i * kDelta, kDelta, 1,
                                           &value) != 1) {
        state.SkipWithError("read");
      }
      benchmark::DoNotOptimize(value);
    }
  }
}
BENCHMARK(BM_StoreRead1000OneByOne);

void BM_LmdbScan1000(benchmark::State &state) {
  bench::lmdbScans(state, g_sides->lmdb, kLmdbReadSeries, kFirstTime, kRun);
}
BENCHMARK(BM_LmdbScan1000);

void BM_LmdbGet1000(benchmark::State &state) {
  bench::lmdbGets(state, g_sides->lmdb, kLmdbReadSeries, kFirstTime, kDelta, kRun);
}
BENCHMARK(BM_LmdbGet1000);

}  // namespace

int main(int argc, char **argv) {
  bench::InterleavedRounds rounds(argc, argv, kRounds);
  const std::string written = "durability: " + bench::kLmdbWriteDurability +
                              "; tarn writes to its shared segment, saved to the folder"
                              " at checkpoints (60 s of calls apart) and at the last release";
  const std::string read = bench::kLmdbReadDifference + "; tarn takes the store mutex per call";
  return bench::runAndCompare(
      rounds.argc(), rounds.argv(), "store against LMDB (LMDB time / store time)",
      {
          {"writes to a kind", "BM_LmdbWrite", "BM_StoreWriteKind", 5.0, written.c_str()},
          {"writes to a sub-kind (folding)", "BM_LmdbWrite", "BM_StoreWriteSubKind", 1.0,
           written.c_str()},
          {"read of 1000 values, one call / one cursor", "BM_LmdbScan1000", "BM_StoreRead1000", 3.0,
           read.c_str()},
          {"read of 1000 values, one call / one get each", "BM_LmdbGet1000",
           "BM_StoreRead1000OneByOne", 0, read.c_str()},
      },
      [] { g_sides = std::make_unique<Sides>(); }, [] { g_sides.reset(); });
}
