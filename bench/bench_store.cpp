// The store's own write and read paths (tarn::Manager called directly)
// against LMDB kept in memory under /dev/shm, one write transaction per value
// (MDB_NOSYNC | MDB_WRITEMAP | MDB_NOMETASYNC), key = series id and time,
// value = the double. Prints each pair as a ratio of the same run with its
// goal: above 1 means the store is faster.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/names.h"
#include "shm/ShmContext.h"
#include "store/Manager.h"

namespace {

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kFirstTime = 1600000000;
constexpr int kRun = 1000;
constexpr int kWrites = 330000;  // a multiple of 33: whole folds only

std::string makeFolder(const char *pattern) {
  std::vector<char> name(pattern, pattern + std::strlen(pattern) + 1);
  if (!::mkdtemp(name.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return name.data();
}

// A store in a folder under /dev/shm, so that blocks leaving memory are
// written to files in memory, as LMDB's pages are.
struct TarnStore {
  TarnStore() : folder(makeFolder("/dev/shm/tarnbench_store_XXXXXX")), path(folder + "/store") {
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
    boost::system::error_code ec;
    boost::filesystem::remove_all(folder, ec);
  }

  std::string folder, path;
  tarn::ManagerPtr manager;
  tarn::Kind kind, writeKind;
  tarn::SubKind subKind, readSubKind;
};

std::unique_ptr<TarnStore> g_tarn;

struct LmdbStore {
  LmdbStore() : folder(makeFolder("/dev/shm/tarnbench_lmdb_XXXXXX")) {
    check(mdb_env_create(&env));
    check(mdb_env_set_mapsize(env, std::size_t(1) << 30));
    check(mdb_env_open(env, folder.c_str(), MDB_NOSYNC | MDB_WRITEMAP | MDB_NOMETASYNC, 0600));
    MDB_txn *txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    check(mdb_txn_commit(txn));
    for (int i = 0; i < kRun; ++i) put(2, kFirstTime + i * kDelta, 1.0 + i);
  }
  ~LmdbStore() {
    mdb_env_close(env);
    boost::system::error_code ec;
    boost::filesystem::remove_all(folder, ec);
  }
  static void check(int rc) {
    if (rc != 0) {
      std::fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
      std::exit(1);
    }
  }
  // Big-endian, so that keys sort by series, then time.
  static void makeKey(unsigned char *key, std::uint32_t series, std::int64_t time) {
    for (int i = 0; i < 4; ++i) key[i] = static_cast<unsigned char>(series >> (24 - 8 * i));
    const auto t = static_cast<std::uint64_t>(time);
    for (int i = 0; i < 8; ++i) key[4 + i] = static_cast<unsigned char>(t >> (56 - 8 * i));
  }
  void put(std::uint32_t series, std::int64_t time, double value) {
    unsigned char key[12];
    makeKey(key, series, time);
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

// Consecutive times of a kind: nothing to fold.
void BM_StoreWriteKind(benchmark::State &state) {
  TarnStore &s = *g_tarn;
  std::int64_t time = kFirstTime;
  for (auto _ : state) {
    s.manager->setTimedValueKind(s.writeKind, time, 1.5);
    time += kDelta;
  }
}
BENCHMARK(BM_StoreWriteKind)->Iterations(kWrites);

// Consecutive times of a sub-kind: a fold of 33 times every 33 writes.
void BM_StoreWriteSubKind(benchmark::State &state) {
  TarnStore &s = *g_tarn;
  std::int64_t time = kFirstTime;
  double value = 1.0;
  for (auto _ : state) {
    s.manager->setTimedValueSubKind(s.subKind, time, value);
    time += kDelta;
    value += 0.25;
  }
}
BENCHMARK(BM_StoreWriteSubKind)->Iterations(kWrites);

void BM_LmdbWrite(benchmark::State &state) {
  LmdbStore &s = *g_lmdb;
  std::int64_t time = kFirstTime;
  for (auto _ : state) {
    s.put(1, time, 1.5);
    time += kDelta;
  }
}
BENCHMARK(BM_LmdbWrite)->Iterations(kWrites);

void BM_StoreRead1000(benchmark::State &state) {
  TarnStore &s = *g_tarn;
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

void BM_LmdbScan1000(benchmark::State &state) {
  LmdbStore &s = *g_lmdb;
  std::vector<double> out(kRun);
  for (auto _ : state) {
    MDB_txn *txn;
    MDB_cursor *cursor;
    LmdbStore::check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn));
    LmdbStore::check(mdb_cursor_open(txn, s.dbi, &cursor));
    unsigned char key[12];
    LmdbStore::makeKey(key, 2, kFirstTime);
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
    struct Pair {
      const char *what, *ours, *theirs;
      double goal;
    };
    const Pair pairs[] = {
        {"writes to a kind", "BM_StoreWriteKind", "BM_LmdbWrite", 5.0},
        {"writes to a sub-kind (folding)", "BM_StoreWriteSubKind", "BM_LmdbWrite", 1.0},
        {"read of 1000 values", "BM_StoreRead1000", "BM_LmdbScan1000", 3.0},
    };
    std::printf("\nstore against LMDB (LMDB time / store time):\n");
    for (const Pair &p : pairs) {
      const auto ours = timePerIteration.find(p.ours), theirs = timePerIteration.find(p.theirs);
      if (ours == timePerIteration.end() || theirs == timePerIteration.end()) continue;
      const double ratio = theirs->second / ours->second;
      std::printf("  %-32s %7.2fx  (goal %.0fx: %s)\n", p.what, ratio, p.goal,
                  ratio >= p.goal ? "met" : "NOT met");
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
