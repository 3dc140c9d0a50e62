// The store's write and read loops as a terminal program runs them: through
// the exports of the loaded libtarnMt4, one call per value, against LMDB kept
// under /dev/shm (one write transaction per value) in the same run, the rounds
// of both interleaved. Writes on both sides go to new times only. Prints each
// pair as a ratio at the end: above 1 means the exports are faster. Then the
// kind write against the limit: what any write pays that takes a robust
// process-shared mutex around an 8-byte store. Beside each of the store's
// figures, the files it wrote and the reads that found a file.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FolderWatch.h"
#include "InterleavedRounds.h"
#include "LmdbBaseline.h"
#include "RatioReporter.h"
#include "terminal/tests/TarnLibrary.h"

namespace {

constexpr double kDelta = 60;
constexpr double kFirstTime = 1600000000;
constexpr int kRun = 1000;
constexpr int kWrites = 200000;
constexpr std::uint32_t kLmdbWriteSeries = 1, kLmdbReadSeries = 2;
constexpr double kWriteGoal = 2.5;  // the most a kind write may cost, in limits
constexpr int kRounds = 5;

// The least a write can cost when writers take a robust process-shared mutex:
// the mutex and the value in a page shared as the segment is.
class Limit {
 public:
  Limit() {
    void *page =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    pthread_mutexattr_t attributes;
    if (page == MAP_FAILED || pthread_mutexattr_init(&attributes) != 0 ||
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) != 0 ||
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) != 0 ||
        pthread_mutex_init(&static_cast<Shared *>(page)->mutex, &attributes) != 0) {
      std::fprintf(stderr, "no robust process-shared mutex\n");
      std::exit(1);
    }
    pthread_mutexattr_destroy(&attributes);
    shared = static_cast<Shared *>(page);
  }
  ~Limit() {
    pthread_mutex_destroy(&shared->mutex);
    munmap(shared, sizeof(Shared));
  }
  Limit(const Limit &) = delete;
  Limit &operator=(const Limit &) = delete;

  void write(double value) {
    pthread_mutex_lock(&shared->mutex);
    shared->value = value;
    pthread_mutex_unlock(&shared->mutex);
  }

 private:
  struct Shared {
    pthread_mutex_t mutex;
    double value;
  };
  Shared *shared = nullptr;
};

// One store for the whole run, opened through the library, in a folder under
// /dev/shm as LMDB's file is: a store with a folder pays what a terminal's
// does per call, the test whether a checkpoint is due included, and its
// blocks go to files as they leave memory.
struct TarnStore {
  TarnStore() : lib(TARN_MT4_LIBRARY) {
    folder = "/dev/shm/tarnbench_exports_" + std::to_string(getpid());
    name = folder + "/store";
    open();
    for (int i = 0; i < kRun; ++i) {
      lib.setTimedValueSubKind(handle, readSubKind, kFirstTime + i * kDelta, 1.0 + i);
    }
    // Every series written once (before the times measured) and the store
    // closed, so that its series folders exist to be watched.
    lib.setTimedValueKind(handle, writeKind, kFirstTime - kDelta, 1.5);
    lib.setTimedValueSubKind(handle, subKind, kFirstTime - kDelta, 1.5);
    lib.deinit(handle);
    open();
    watch.add(name);
    int series = 0;
    for (const auto &entry : std::filesystem::directory_iterator(name + "/series")) {
      watch.add(entry.path().string());
      ++series;
    }
    if (series != 4) {
      std::fprintf(stderr, "the store has %d series folders, not 4\n", series);
      std::exit(1);
    }
  }
  ~TarnStore() {
    lib.deinit(handle);
    // Its kernel objects carry the name with every byte but letters and
    // digits as two hex digits: "tarnbench_exports_" is "tarnbench5fexports5f".
    const std::string key = "tarnbench5fexports5f" + std::to_string(getpid()) + "2fstore_";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (entry.path().filename().string().find(key) != std::string::npos) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }

  void open() {
    handle = lib.init(name.c_str(), kDelta);
    kind = lib.registerKind(handle, "EURUSD", 0);
    writeKind = lib.registerKind(handle, "GBPUSD", 0);
    subKind = lib.registerSubKind(handle, kind, "bid", 0);
    readSubKind = lib.registerSubKind(handle, kind, "ask", 0);
    if (handle < 4 || kind < 0 || writeKind < 0 || subKind < 0 || readSubKind < 0) {
      std::fprintf(stderr, "tarn store could not be opened\n");
      std::exit(1);
    }
  }

  TarnLibrary lib;
  std::string folder, name;
  int handle, kind, writeKind, subKind, readSubKind;
  bench::FolderWatch watch;
};

// The store's file work during a benchmark's loop, from its start on.
class StoreWork {
 public:
  explicit StoreWork(bench::FolderWatch &watch) : watch(watch) { watch.take(); }
  void report(benchmark::State &state) {
    const bench::FolderWatch::Counts counts = watch.take();
    state.counters["files written"] = static_cast<double>(counts.written);
    state.counters["file reads"] = static_cast<double>(counts.read);
  }

 private:
  bench::FolderWatch &watch;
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
  Limit limit;
};

std::unique_ptr<Sides> g_sides;

// Consecutive times from `time` on, which the next run of the benchmark
// carries on from, as LMDB's keys do: a new block every 32768 writes, and a
// block file written as an old block leaves memory.
void exportWrites(benchmark::State &state, tarn_setTimedValue_fn set, int id, double &time) {
  const int handle = g_sides->tarn.handle;
  StoreWork work(g_sides->tarn.watch);
  for (auto _ : state) {
    if (set(handle, id, time, 1.5) != 0) state.SkipWithError("write");
    time += kDelta;
  }
  work.report(state);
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
  // Into its file's shared mapping: no write call, no file of its own per value.
  state.counters["commits"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_LmdbWrite)->Iterations(kWrites);

void BM_Limit(benchmark::State &state) {
  double value = 1.5;
  for (auto _ : state) {
    g_sides->limit.write(value);
    value += 1;
  }
}
BENCHMARK(BM_Limit)->Iterations(kWrites);

// 1000 consecutive values of a sub-kind in one call.
void BM_ExportsRead1000(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  std::vector<double> out(kRun);
  StoreWork work(s.watch);
  for (auto _ : state) {
    if (s.lib.getTimedValuesSubKind(s.handle, s.readSubKind, kFirstTime, kDelta, kRun,
                                    out.data()) != kRun) {
      state.SkipWithError("read");
    }
    benchmark::DoNotOptimize(out.data());
  }
  work.report(state);
}
BENCHMARK(BM_ExportsRead1000);

// The same 1000 values, one call each.
void BM_ExportsRead1000OneByOne(benchmark::State &state) {
  TarnStore &s = g_sides->tarn;
  StoreWork work(s.watch);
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
  work.report(state);
}
BENCHMARK(BM_ExportsRead1000OneByOne);

void BM_LmdbScan1000(benchmark::State &state) {
  bench::lmdbScans(state, g_sides->lmdb, kLmdbReadSeries, static_cast<std::int64_t>(kFirstTime),
                   kRun);
}
BENCHMARK(BM_LmdbScan1000);

void BM_LmdbGet1000(benchmark::State &state) {
  bench::lmdbGets(state, g_sides->lmdb, kLmdbReadSeries, static_cast<std::int64_t>(kFirstTime),
                  static_cast<std::int64_t>(kDelta), kRun);
}
BENCHMARK(BM_LmdbGet1000);

// The ratios, then the kind write against the limit.
class ExportsReporter : public bench::RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void Finalize() override {
    RatioReporter::Finalize();
    const double write = secondsOf("BM_ExportsWriteKind"), limit = secondsOf("BM_Limit");
    if (write <= 0 || limit <= 0) return;
    const double ratio = write / limit;
    std::printf(
        "\nkind write through the exports against the limit (robust process-shared mutex\n"
        "locked and unlocked around an 8-byte store), same run:\n"
        "  kind write %8.1f ns\n"
        "  limit      %8.1f ns\n"
        "  ratio      %8.2fx  (goal at most %gx: %s)\n",
        write * 1e9, limit * 1e9, ratio, kWriteGoal, ratio <= kWriteGoal ? "met" : "NOT met");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char **argv) {
  bench::InterleavedRounds rounds(argc, argv, kRounds);
  if (!rounds.initialize()) return 1;
  g_sides = std::make_unique<Sides>();
  const std::string written =
      "durability: " + bench::kLmdbWriteDurability +
      "; tarn writes to its shared segment, and its blocks to files (synced, under /dev/shm) "
      "as they leave memory (a checkpoint every 60 s of calls)";
  const std::string read = bench::kLmdbReadDifference + "; tarn takes the store mutex per call";
  ExportsReporter reporter(
      "exports against LMDB (LMDB time / exports time)",
      {
          {"writes to a kind", "BM_LmdbWrite", "BM_ExportsWriteKind", 0, written.c_str()},
          {"writes to a sub-kind", "BM_LmdbWrite", "BM_ExportsWriteSubKind", 0, written.c_str()},
          {"read of 1000 values, one call / one cursor", "BM_LmdbScan1000", "BM_ExportsRead1000", 0,
           read.c_str()},
          {"read of 1000 values, one call / one get each", "BM_LmdbGet1000",
           "BM_ExportsRead1000OneByOne", 0, read.c_str()},
      });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_sides.reset();
  return 0;
}
