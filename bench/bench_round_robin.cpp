// A terminal that follows many symbols writes to each in turn. Round robin
// over 100 symbols fits the segment; over 2,000 the blocks of all symbols do
// not (about 500 fit), so every write finds its block gone and the store
// reads it back from its file and writes another out to make room. Each runs
// twice: in a folder on disk with every file synced, as a store runs, and
// under /dev/shm with fsync off, the store's own part of the cost. Reports
// the time per write, and the block files read and written and the looks for
// a file per 1000 writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/names.h"
#include "shm/ShmContext.h"
#include "store/Manager.h"

namespace {

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kFirstTime = 1600000000;

// Arguments: the number of symbols, and 1 for a folder on disk with fsync on
// ($TMPDIR, or /tmp), 0 for /dev/shm with fsync off.
void RoundRobinWrites(benchmark::State &state) {
  const int symbols = static_cast<int>(state.range(0));
  const bool disk = state.range(1) != 0;
  setFileSyncForTesting(disk);
  bench::TempFolder folder(disk ? bench::TempFolder::inTmpDir("tarnbench_rr_")
                                : "/dev/shm/tarnbench_rr_XXXXXX");
  const std::string path = folder.file("store");
  std::vector<tarn::Kind> kinds;
  {
    tarn::ManagerPtr manager = tarn::Manager::getInstance(path.c_str(), kDelta);
    for (int i = 0; i < symbols; ++i)
      kinds.push_back(manager->registerKind(("S" + std::to_string(i)).c_str(), 0));
    // Symbols a block apart in time, so each one's values live in a block of
    // their own, as far-apart instruments' histories do.
    std::int64_t step = 0;
    // Two rounds first, so that every symbol has its block and file and the
    // rounds measured are the steady state.
    for (; step < 2; ++step)
      for (int i = 0; i < symbols; ++i)
        manager->setTimedValueKind(kinds[i], kFirstTime + (i * 32768 + step) * kDelta, 1.0);
    const tarn::BlockFileCounts before = tarn::blockFileCounts();
    const std::uint64_t lookupsBefore = tarn::fileLookups();
    std::int64_t writes = 0;
    for (auto _ : state) {
      for (int i = 0; i < symbols; ++i) {
        manager->setTimedValueKind(kinds[i], kFirstTime + (i * 32768 + step % 32768) * kDelta,
                                   1.0 + static_cast<double>(step));
      }
      ++step;
      writes += symbols;
    }
    const tarn::BlockFileCounts after = tarn::blockFileCounts();
    const double perThousand = 1000.0 / static_cast<double>(writes);
    state.SetItemsProcessed(writes);
    state.counters["block reads/1000 writes"] =
        perThousand * static_cast<double>(after.reads - before.reads);
    state.counters["block writes/1000 writes"] =
        perThousand * static_cast<double>(after.writes - before.writes);
    state.counters["file lookups/1000 writes"] =
        perThousand * static_cast<double>(tarn::fileLookups() - lookupsBefore);
    state.counters["ns/write"] = benchmark::Counter(
        static_cast<double>(writes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  ::unlink(posixObjectPath(ShmContext::mutexName(path.c_str()).c_str()).c_str());
  ::unlink(posixObjectPath(ShmContext::segmentName(path.c_str()).c_str()).c_str());
  setFileSyncForTesting(true);
}
BENCHMARK(RoundRobinWrites)
    ->ArgNames({"symbols", "disk"})
    ->ArgsProduct({{100, 2000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
