// The store's own write and read paths (tarn::Manager called directly): a
// store with a folder against the same store in memory only, on the same
// writes, and against LMDB kept in memory under /dev/shm, one write
// transaction per value; the rounds of all interleaved. A process holds one
// store at a time, so every round opens a new store of its own and closes it
// untimed. Prints each pair as a ratio of the same run with its goal, and
// where the two sides differ; beside each figure, the files it wrote, the
// reads that found a file and the looks for one (totals of the round).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FileWork.h"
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
constexpr std::int64_t kSpan = kDelta * 32768;
constexpr int kRun = 1000;
constexpr int kWrites = 330000;  // a multiple of 33: whole folds only; about ten blocks
constexpr int kReads = 1000000;
constexpr std::uint32_t kLmdbWriteSeries = 1, kLmdbReadSeries = 2;
constexpr int kRounds = 5;
// The most writes to a store with a folder may cost, in the same writes to a
// store in memory only.
constexpr double kFolderGoal = 1.15;
// The most a one-value read of a block never written may cost, in reads of a
// held block.
constexpr double kAbsentReadGoal = 3.0;

enum class Where { kFolder, kMemory };

// A new store for one round, holding 1000 values of a sub-kind to read back.
// A folder store lives under /dev/shm, so that blocks leaving memory go to
// files in memory, as LMDB's pages do.
class TarnStore {
 public:
  explicit TarnStore(Where where) {
    if (where == Where::kFolder) {
      folder = std::make_unique<bench::TempFolder>("/dev/shm/tarnbench_store_XXXXXX");
      path = folder->file("store");
    } else {
      path = "null:\\tarnbench_store_" + std::to_string(getpid());
    }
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
  TarnStore(const TarnStore &) = delete;
  TarnStore &operator=(const TarnStore &) = delete;

  std::unique_ptr<bench::TempFolder> folder;
  std::string path;
  tarn::ManagerPtr manager;
  tarn::Kind kind, writeKind;
  tarn::SubKind subKind, readSubKind;
};

// LMDB holds the same 1000 values to read back, for the whole run.
std::unique_ptr<bench::LmdbBaseline> g_lmdb;

// Consecutive times of a kind from kFirstTime on: nothing to fold.
void BM_StoreWriteKind(benchmark::State &state) {
  TarnStore s(Where::kFolder);
  std::int64_t time = kFirstTime;
  const bench::FileWork work;
  for (auto _ : state) {
    s.manager->setTimedValueKind(s.writeKind, time, 1.5);
    time += kDelta;
  }
  work.report(state);
}
BENCHMARK(BM_StoreWriteKind)->Iterations(kWrites);

// Consecutive times of a sub-kind from kFirstTime on: a fold of 33 times
// every 33 writes, whose windows reach 330 slots to each side, into the next
// block in the last 330 slots of every block.
void subKindWrites(benchmark::State &state, Where where) {
  TarnStore s(where);
  std::int64_t time = kFirstTime;
  double value = 1.0;
  const bench::FileWork work;
  for (auto _ : state) {
    s.manager->setTimedValueSubKind(s.subKind, time, value);
    time += kDelta;
    value += 0.25;
  }
  work.report(state);
}

void BM_StoreWriteSubKind(benchmark::State &state) {
  subKindWrites(state, Where::kFolder);
}
BENCHMARK(BM_StoreWriteSubKind)->Iterations(kWrites);

void BM_MemoryStoreWriteSubKind(benchmark::State &state) {
  subKindWrites(state, Where::kMemory);
}
BENCHMARK(BM_MemoryStoreWriteSubKind)->Iterations(kWrites);

void BM_LmdbWrite(benchmark::State &state) {
  static std::int64_t time = kFirstTime;
  bench::lmdbWrites(state, *g_lmdb, kLmdbWriteSeries, time, kDelta);
  // Into its file's shared mapping: no write call, no file of its own per value.
  state.counters["commits"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_LmdbWrite)->Iterations(kWrites);

// One value of a sub-kind, again and again, from a block in memory or from
// one never written (far beyond the values), through the same call.
void oneValueReads(benchmark::State &state, std::int64_t time) {
  TarnStore s(Where::kFolder);
  const bench::FileWork work;
  for (auto _ : state) {
    double value;
    if (s.manager->getTimedValuesSubKind(s.readSubKind, time, kDelta, 1, &value) != 1)
      state.SkipWithError("read");
    benchmark::DoNotOptimize(value);
  }
  work.report(state);
}

void BM_StoreReadOneHeld(benchmark::State &state) {
  oneValueReads(state, kFirstTime + kRun / 2 * kDelta);
}
BENCHMARK(BM_StoreReadOneHeld)->Iterations(kReads);

void BM_StoreReadOneNeverWritten(benchmark::State &state) {
  oneValueReads(state, kFirstTime + 100 * kSpan);
}
BENCHMARK(BM_StoreReadOneNeverWritten)->Iterations(kReads);

void BM_StoreRead1000(benchmark::State &state) {
  TarnStore s(Where::kFolder);
  std::vector<double> out(kRun);
  const bench::FileWork work;
  for (auto _ : state) {
    if (s.manager->getTimedValuesSubKind(s.readSubKind, kFirstTime, kDelta, kRun, out.data()) !=
        kRun) {
      state.SkipWithError("read");
    }
    benchmark::DoNotOptimize(out.data());
  }
  work.report(state);
}
BENCHMARK(BM_StoreRead1000);

// The same 1000 values, one call each.
void BM_StoreRead1000OneByOne(benchmark::State &state) {
  TarnStore s(Where::kFolder);
  const bench::FileWork work;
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
  work.report(state);
}
BENCHMARK(BM_StoreRead1000OneByOne);

void BM_LmdbScan1000(benchmark::State &state) {
  bench::lmdbScans(state, *g_lmdb, kLmdbReadSeries, kFirstTime, kRun);
}
BENCHMARK(BM_LmdbScan1000);

void BM_LmdbGet1000(benchmark::State &state) {
  bench::lmdbGets(state, *g_lmdb, kLmdbReadSeries, kFirstTime, kDelta, kRun);
}
BENCHMARK(BM_LmdbGet1000);

}  // namespace

int main(int argc, char **argv) {
  bench::InterleavedRounds rounds(argc, argv, kRounds);
  const std::string written = "durability: " + bench::kLmdbWriteDurability +
                              "; tarn writes to its shared segment, and a block to its file"
                              " (synced, under /dev/shm) when it leaves memory";
  const std::string read = bench::kLmdbReadDifference + "; tarn takes the store mutex per call";
  return bench::runAndCompare(
      rounds.argc(), rounds.argv(), "store against store and LMDB (time / time)",
      {
          {"sub-kind writes, folder store / memory-only store", "BM_StoreWriteSubKind",
           "BM_MemoryStoreWriteSubKind", 0,
           "the same writes; the folder store also writes each block that leaves memory to "
           "its file and looks for the files of blocks it makes or reads",
           kFolderGoal},
          {"one-value read, never-written block / held block", "BM_StoreReadOneNeverWritten",
           "BM_StoreReadOneHeld", 0,
           "the same call on the same folder store; the held block is the one used last",
           kAbsentReadGoal},
          {"writes to a kind, LMDB / store", "BM_LmdbWrite", "BM_StoreWriteKind", 5.0,
           written.c_str()},
          {"writes to a sub-kind (folding), LMDB / store", "BM_LmdbWrite", "BM_StoreWriteSubKind",
           1.0, written.c_str()},
          {"read of 1000 values, one call / one cursor, LMDB / store", "BM_LmdbScan1000",
           "BM_StoreRead1000", 3.0, read.c_str()},
          {"read of 1000 values, one call / one get each, LMDB / store", "BM_LmdbGet1000",
           "BM_StoreRead1000OneByOne", 0, read.c_str()},
      },
      [] {
        g_lmdb = std::make_unique<bench::LmdbBaseline>();
        for (int i = 0; i < kRun; ++i)
          g_lmdb->put(kLmdbReadSeries, kFirstTime + i * kDelta, 1.0 + i);
      },
      [] { g_lmdb.reset(); });
}
