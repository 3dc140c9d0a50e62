// LMDB as the store is measured against: kept in memory under /dev/shm, one
// write transaction per value without syncing (MDB_NOSYNC | MDB_WRITEMAP |
// MDB_NOMETASYNC), key = series id and time, value = the double.
#pragma once

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TempFolder.h"

namespace bench {

class LmdbBaseline {
 public:
  LmdbBaseline() : folder("/dev/shm/tarnbench_lmdb_XXXXXX") {
    check(mdb_env_create(&env));
    check(mdb_env_set_mapsize(env, std::size_t(1) << 30));
    check(mdb_env_open(env, folder.path.c_str(), MDB_NOSYNC | MDB_WRITEMAP | MDB_NOMETASYNC, 0600));
    MDB_txn *txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    check(mdb_txn_commit(txn));
  }
  ~LmdbBaseline() { mdb_env_close(env); }
  LmdbBaseline(const LmdbBaseline &) = delete;
  LmdbBaseline &operator=(const LmdbBaseline &) = delete;

  void put(std::uint32_t series, std::int64_t time, double value) {
    unsigned char key[kKeySize];
    makeKey(key, series, time);
    MDB_val k{sizeof key, key}, v{sizeof value, &value};
    MDB_txn *txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_put(txn, dbi, &k, &v, 0));
    check(mdb_txn_commit(txn));
  }

  // A cursor from (series, from) on, in one read transaction; how many values
  // it gave.
  int scan(std::uint32_t series, std::int64_t from, int count, double *out) {
    MDB_txn *txn;
    MDB_cursor *cursor;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
    check(mdb_cursor_open(txn, dbi, &cursor));
    unsigned char key[kKeySize];
    makeKey(key, series, from);
    MDB_val k{sizeof key, key}, v;
    int read = 0;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    for (; read < count && rc == 0; ++read) {
      std::memcpy(&out[read], v.mv_data, sizeof(double));
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return read;
  }

 private:
  static constexpr int kKeySize = 12;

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

  TempFolder folder;  // outlives env
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
};

// Writes of 1.5 to one series at consecutive times from `time` on; `time` is
// left after the last one.
inline void lmdbWrites(benchmark::State &state, LmdbBaseline &lmdb, std::uint32_t series,
                       std::int64_t &time, std::int64_t delta) {
  for (auto _ : state) {
    lmdb.put(series, time, 1.5);
    time += delta;
  }
}

inline void lmdbScans(benchmark::State &state, LmdbBaseline &lmdb, std::uint32_t series,
                      std::int64_t from, int count) {
  std::vector<double> out(count);
  for (auto _ : state) {
    if (lmdb.scan(series, from, count, out.data()) != count) state.SkipWithError("scan");
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace bench
