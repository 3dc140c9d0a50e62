// The store's write and read loops as a terminal program runs them: through
// the exports of the loaded libtarnMt4, one call per value, against LMDB kept
// under /dev/shm (one write transaction per value) in the same run. Prints
// each pair as a ratio at the end: above 1 means the exports are faster.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "terminal/tests/TarnLibrary.h"

namespace {

constexpr double kDelta = 60;
constexpr double kFirstTime = 1600000000;
constexpr int kRun = 1000;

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
    removeShmObjects();
  }
  // The store's kernel objects carry its name, hex-encoded.
  void removeShmObjects() const {
    std::string key = "tarnshma_";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : name) {
      if (std::isalnum(c)) {
        key += static_cast<char>(c);
      } else {
        key += hex[c >> 4];
        key += hex[c & 15];
      }
    }
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (entry.path().filename().string().find(key + "_") != std::string::npos) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }

  TarnLibrary lib;
  std::string name;
  int handle, kind, writeKind, subKind, readSubKind;
};

// Made before the benchmarks run and closed after, in main.
std::unique_ptr<TarnStore> g_tarn;
TarnStore &tarn() {
  return *g_tarn;
}

// LMDB in memory: key = series id and time, big-endian so keys sort by time.
struct LmdbStore {
  LmdbStore() {
    char dir[] = "/dev/shm/tarnbench_lmdb_XXXXXX";
    if (!mkdtemp(dir)) std::exit(1);
    folder = dir;
    check(mdb_env_create(&env));
    check(mdb_env_set_mapsize(env, std::size_t(1) << 30));
    check(mdb_env_open(env, dir, MDB_NOSYNC | MDB_WRITEMAP | MDB_NOMETASYNC, 0600));
    MDB_txn *txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    check(mdb_txn_commit(txn));
    for (int i = 0; i < kRun; ++i) put(2, kFirstTime + i * kDelta, 1.0 + i);
  }
  ~LmdbStore() {
    mdb_env_close(env);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  static void check(int rc) {
    if (rc != 0) {
      std::fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
      std::exit(1);
    }
  }
  static void makeKey(unsigned char *key, std::uint32_t series, std::int64_t time) {
    for (int i = 0; i < 4; ++i) key[i] = static_cast<unsigned char>(series >> (24 - 8 * i));
    const auto t = static_cast<std::uint64_t>(time);
    for (int i = 0; i < 8; ++i) key[4 + i] = static_cast<unsigned char>(t >> (56 - 8 * i));
  }
  void put(std::uint32_t series, double time, double value) {
    unsigned char key[12];
    makeKey(key, series, static_cast<std::int64_t>(time));
    MDB_val k{sizeof key, key}, v{sizeof value, &value};
    MDB_txn *txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_put(txn, dbi, &k, &v, 0));
    check(mdb_txn_commit(txn));
  }

  std::string folder;
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
};

std::unique_ptr<LmdbStore> g_lmdb;
LmdbStore &lmdb() {
  return *g_lmdb;
}

constexpr int kWrites = 200000;

void BM_ExportsWriteKind(benchmark::State &state) {
  TarnStore &s = tarn();
  static double time = kFirstTime;
  for (auto _ : state) {
    if (s.lib.setTimedValueKind(s.handle, s.writeKind, time, 1.5) != 0)
      state.SkipWithError("write");
    time += kDelta;
  }
}
BENCHMARK(BM_ExportsWriteKind)->Iterations(kWrites);

// A fold of 33 consecutive times every 33 writes.
void BM_ExportsWriteSubKind(benchmark::State &state) {
  TarnStore &s = tarn();
  static double time = kFirstTime;
  for (auto _ : state) {
    if (s.lib.setTimedValueSubKind(s.handle, s.subKind, time, 1.5) != 0)
      state.SkipWithError("write");
    time += kDelta;
  }
}
BENCHMARK(BM_ExportsWriteSubKind)->Iterations(kWrites);

void BM_LmdbWrite(benchmark::State &state) {
  LmdbStore &s = lmdb();
  static double time = kFirstTime;
  for (auto _ : state) {
    s.put(1, time, 1.5);
    time += kDelta;
  }
}
BENCHMARK(BM_LmdbWrite)->Iterations(kWrites);

// 1000 consecutive values of a sub-kind in one call.
void BM_ExportsRead1000(benchmark::State &state) {
  TarnStore &s = tarn();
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
  TarnStore &s = tarn();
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
  LmdbStore &s = lmdb();
  std::vector<double> out(kRun);
  for (auto _ : state) {
    MDB_txn *txn;
    MDB_cursor *cursor;
    LmdbStore::check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn));
    LmdbStore::check(mdb_cursor_open(txn, s.dbi, &cursor));
    unsigned char key[12];
    LmdbStore::makeKey(key, 2, static_cast<std::int64_t>(kFirstTime));
    MDB_val k{sizeof key, key}, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    for (int i = 0; i < kRun && rc == 0; ++i) {
      std::memcpy(&out[i], v.mv_data, sizeof(double));
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LmdbScan1000);

// The console report, then each pair of the same run as a ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!run.error_occurred)
        timePerIteration[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char *pairs[][3] = {
        {"writes to a kind", "BM_ExportsWriteKind", "BM_LmdbWrite"},
        {"writes to a sub-kind", "BM_ExportsWriteSubKind", "BM_LmdbWrite"},
        {"read of 1000 values, one call", "BM_ExportsRead1000", "BM_LmdbScan1000"},
        {"read of 1000 values, one call each", "BM_ExportsRead1000OneByOne", "BM_LmdbScan1000"},
    };
    std::printf("\nexports against LMDB (LMDB time / exports time):\n");
    for (const auto &p : pairs) {
      const auto ours = timePerIteration.find(p[1]), theirs = timePerIteration.find(p[2]);
      if (ours == timePerIteration.end() || theirs == timePerIteration.end()) continue;
      std::printf("  %-36s %6.2fx\n", p[0], theirs->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> timePerIteration;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_tarn = std::make_unique<TarnStore>();
  g_lmdb = std::make_unique<LmdbStore>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_lmdb.reset();
  g_tarn.reset();
  return 0;
}
