// LMDB as the store is measured against: kept in memory under /dev/shm, one
// write transaction per value without syncing (MDB_NOSYNC | MDB_WRITEMAP |
// MDB_NOMETASYNC), key = series id and time, value = the double. Reads are
// either one get per value, each in a read transaction of its own, or one
// cursor over a run.
#pragma once

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace bench {

// What a comparison prints about LMDB's side where the two keep a value
// differently: every write is its own committed transaction, but without
// fsync and with its files in /dev/shm, so it survives a crash of the writing
// process, not of the machine.
inline const std::string kLmdbWriteDurability =
    "LMDB commits each write unsynced to /dev/shm (survives the writer's crash, not the machine's)";
// Readers take no lock and see a snapshot; a read transaction per call.
inline const std::string kLmdbReadDifference = "LMDB reads a snapshot, lock-free, per call";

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
  ~LmdbBaseline() {
    if (reader) mdb_txn_abort(reader);
    mdb_env_close(env);
  }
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

  // One value in a read transaction of its own, as a separate call would; the
  // transaction's handle is kept between gets (reset, then renewed), as LMDB
  // recommends for short reads. False when there is no such key.
  bool get(std::uint32_t series, std::int64_t time, double *out) {
    if (reader) {
      check(mdb_txn_renew(reader));
    } else {
      check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader));
    }
    unsigned char key[kKeySize];
    makeKey(key, series, time);
    MDB_val k{sizeof key, key}, v;
    const int rc = mdb_get(reader, dbi, &k, &v);
    if (rc == 0) std::memcpy(out, v.mv_data, sizeof(double));
    mdb_txn_reset(reader);
    if (rc != MDB_NOTFOUND) check(rc);
    return rc == 0;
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
  MDB_txn *reader = nullptr;  // reset between gets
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

// count gets of one series at consecutive times from `from` on.
inline void lmdbGets(benchmark::State &state, LmdbBaseline &lmdb, std::uint32_t series,
                     std::int64_t from, std::int64_t delta, int count) {
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      double value;
      if (!lmdb.get(series, from + i * delta, &value)) state.SkipWithError("get");
      benchmark::DoNotOptimize(value);
    }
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
