// What the store's durable files cost, in a folder on disk ($TMPDIR or /tmp):
//
// - Manager::save of 100 and of 500 changed blocks, atomic (a new file beside
//   each, renamed over it) with and without its fsyncs, against the in-place
//   writes the store made before: the same bytes into the same files through
//   open(O_TRUNC) and write, no new file, no fsync.
// - The longest single store call while a checkpoint of 100 or 500 changed
//   blocks is written, a few blocks per call, and how many calls it takes.
// - Kind writes with checkpoints due far more often than the store's 60 s,
//   against the same writes under a clock that never makes one due.
//
// All rounds are interleaved; the figures are medians of the rounds, with the
// smallest and largest round beside them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "InterleavedRounds.h"
#include "RatioReporter.h"
#include "TempFolder.h"
#include "platform/fault_injection.h"
#include "platform/names.h"
#include "shm/ShmContext.h"
#include "store/Archive.h"
#include "store/Manager.h"
#include "store/StorePlace.h"

namespace {

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kSpan = kDelta * tarn::kBlockSlots;
constexpr int kRounds = 9;
// Series holding the changed blocks, four blocks each (all a series keeps in
// memory), so that 500 blocks need no eviction.
constexpr int kSeries = 125;
constexpr int kBlocksPerSeries = 4;
constexpr int kSaveIterations = 3;
// Write throughput: writes per round, and a checkpoint every this many of them.
constexpr int kWrites = 1 << 21;
constexpr int kWritesPerCheckpoint = 1 << 19;
constexpr double kMiB = 1024.0 * 1024.0;

// The clock checkpoints go by: seconds that only the benchmarks move.
std::atomic<std::int64_t> g_seconds{1000000};
std::int64_t benchClock() {
  return g_seconds.load(std::memory_order_relaxed);
}

// Puts every dirty page of the machine on disk, outside the timed part, so
// that no measurement pays for the writeback of the one before it.
void quiesce() {
  ::sync();
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The folder's filesystem, so that a reader knows what an fsync meant there.
std::string filesystemOf(const std::string &folder) {
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) != 0) return "unknown filesystem";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
      return "ext2/3/4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs: fsync costs nothing there";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "filesystem 0x%lx", static_cast<unsigned long>(fs.f_type));
      return text;
    }
  }
}

// A store on disk with kSeries kinds of kBlocksPerSeries blocks each, a
// sub-kind whose writes run while a checkpoint is due, and a kind for the
// write stream.
class Store {
 public:
  Store()
      : folder(bench::TempFolder::inTmpDir("tarn-bench-durability-")), path(folder.file("store")) {
    tarn::Manager::setCheckpointClockForTesting(&benchClock);
    manager = tarn::Manager::getInstance(path.c_str(), kDelta);
    for (int i = 0; i < kSeries; ++i)
      kinds.push_back(manager->registerKind(("K" + std::to_string(i)).c_str(), 0));
    callerSubKind = manager->registerSubKind(manager->registerKind("CALLER", 0), "bid", 0);
    streamKind = manager->registerKind("STREAM", 0);
    markChanged(kSeries * kBlocksPerSeries);
    settle();
  }
  ~Store() {
    manager.reset();  // the last release writes the store
    ::unlink(posixObjectPath(ShmContext::mutexName(path.c_str()).c_str()).c_str());
    ::unlink(posixObjectPath(ShmContext::segmentName(path.c_str()).c_str()).c_str());
  }

  // Changes one slot in each of n blocks, spread over the series first.
  void markChanged(int n) {
    ++generation;
    for (int i = 0; i < n; ++i) {
      const int block = i / kSeries;
      manager->setTimedValueKind(kinds[i % kSeries], block * kSpan + (generation % 1000) * kDelta,
                                 generation + i);
    }
  }

  // Blocks held changed: what a save or checkpoint has to write.
  int changedBlocks() {
    ShmLock lock;
    int n = 0;
    const auto count = [&n](const auto &series) {
      for (const auto &entry : series)
        for (const auto &held : entry.second->blocks) n += held.second->changed ? 1 : 0;
    };
    count(manager->kindSeries);
    count(manager->subKindSeries);
    return n;
  }

  std::int64_t nextCheckpoint() {
    ShmLock lock;
    return manager->checkpointDue;
  }

  bool checkpointDue() {
    ShmLock lock;
    return tarn::Manager::checkpointClock() >= manager->checkpointDue;
  }

  // Ends a checkpoint that is due or running and writes what is left, so
  // that every measurement starts with nothing changed.
  void settle() {
    double value;
    while (checkpointDue()) manager->getTimedValuesKind(kinds[0], 0, kDelta, 1, &value);
    ShmLock lock;
    if (!manager->save(tarn::StorePlace::openedOrNone())) {
      std::fprintf(stderr, "save failed: %s\n", manager->saveError().c_str());
      std::exit(1);
    }
  }

  bench::TempFolder folder;
  std::string path;
  tarn::ManagerPtr manager;
  std::vector<tarn::Kind> kinds;
  tarn::SubKind callerSubKind;
  tarn::Kind streamKind;
  std::int64_t streamTime = 0;
  int generation = 0;
};

std::unique_ptr<Store> g_store;

// Writes the parts over path in place, as the store did before.
bool writeInPlace(const std::string &path,
                  const std::vector<std::pair<const char *, std::size_t>> &parts) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = true;
  for (const auto &part : parts) {
    const char *p = part.first;
    std::size_t left = part.second;
    while (written && left > 0) {
      const ssize_t n = ::write(fd, p, left);
      written = n > 0;
      if (written) {
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  }
  return ::close(fd) == 0 && written;
}

// What save writes, the same bytes to the same files, each file in place.
bool saveInPlace(tarn::Manager &manager) {
  ShmLock lock;
  const auto writeSerie = [&](tarn::Serie &serie) {
    for (auto &held : serie.blocks) {
      tarn::SerieBlock &block = *held.second;
      if (!block.changed) continue;
      const auto prefix = tarn::blockFilePrefix(static_cast<std::uint32_t>(block.values.size()));
      if (!writeInPlace(block.fileName.string(),
                        {{prefix.data(), prefix.size()},
                         {reinterpret_cast<const char *>(block.values.data()),
                          block.values.size() * sizeof(double)}}))
        return false;
      block.changed = false;
    }
    return true;
  };
  for (auto &entry : manager.kindSeries)
    if (entry.second && !writeSerie(*entry.second)) return false;
  for (auto &entry : manager.subKindSeries)
    if (entry.second && !writeSerie(*entry.second)) return false;
  std::ostringstream out;
  tarn::writeStore(out, manager);
  const std::string bytes = out.str();
  return writeInPlace(manager.path.string() + "/manager.ser", {{bytes.data(), bytes.size()}});
}

enum class SaveKind { kInPlace, kAtomicNoSync, kAtomicSync };

void saveBlocks(benchmark::State &state, SaveKind kind, int blocks) {
  Store &s = *g_store;
  setFileSyncForTesting(true);
  s.settle();
  setFileSyncForTesting(kind == SaveKind::kAtomicSync);
  for (auto _ : state) {
    s.markChanged(blocks);
    // Blocks that left memory early would make the save smaller than it says.
    if (s.changedBlocks() != blocks) {
      state.SkipWithError("the store holds fewer changed blocks than asked");
      break;
    }
    quiesce();
    const Clock::time_point start = Clock::now();
    bool saved;
    if (kind == SaveKind::kInPlace) {
      saved = saveInPlace(*s.manager);
    } else {
      ShmLock lock;
      saved = s.manager->save(tarn::StorePlace::openedOrNone());
    }
    state.SetIterationTime(secondsSince(start));
    if (!saved) state.SkipWithError("save failed");
  }
  setFileSyncForTesting(true);
}

// One checkpoint of `blocks` changed blocks, made due and then written by the
// store calls that follow, each timed on its own. The iteration's time is the
// longest of them.
void checkpointPause(benchmark::State &state, int blocks) {
  Store &s = *g_store;
  setFileSyncForTesting(true);
  double total = 0, calls = 0, ordinary = 0, typical = 0;
  for (auto _ : state) {
    s.settle();
    s.markChanged(blocks);
    // The caller writes a few slots over and over: no block of its own
    // leaves memory, so no eviction shows among the pauses.
    const auto call = [&](int i) {
      const Clock::time_point start = Clock::now();
      s.manager->setTimedValueSubKind(s.callerSubKind, (i % 64) * kDelta, i);
      return secondsSince(start);
    };
    std::vector<double> plain(1000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = call(static_cast<int>(i));
    std::nth_element(plain.begin(), plain.begin() + plain.size() / 2, plain.end());
    ordinary = plain[plain.size() / 2];

    quiesce();
    g_seconds.fetch_add(tarn::Manager::kCheckpointSeconds);
    std::vector<double> during;
    while (s.checkpointDue() && during.size() < 100000)
      during.push_back(call(static_cast<int>(during.size())));
    if (s.checkpointDue() || during.empty()) {
      state.SkipWithError("the checkpoint never ended");
      break;
    }
    state.SetIterationTime(*std::max_element(during.begin(), during.end()));
    total = std::accumulate(during.begin(), during.end(), 0.0);
    calls = static_cast<double>(during.size());
    std::nth_element(during.begin(), during.begin() + during.size() / 2, during.end());
    typical = during[during.size() / 2];
  }
  state.counters["calls"] = calls;
  state.counters["checkpoint_s"] = total;
  state.counters["median_call_s"] = typical;
  state.counters["ordinary_call_s"] = ordinary;
}

// Kind writes at consecutive times of one series; every kWritesPerCheckpoint
// writes the clock moves by `step` seconds: a checkpoint's worth, or nothing.
// Both sides do the same work but for the checkpoints.
void writeStream(benchmark::State &state, std::int64_t step) {
  Store &s = *g_store;
  setFileSyncForTesting(true);
  s.settle();
  quiesce();
  tarn::Manager &manager = *s.manager;
  const std::int64_t dueBefore = s.nextCheckpoint();
  std::int64_t time = s.streamTime;
  // Half an interval first, so that every checkpoint of the round runs in it.
  int untilTick = kWritesPerCheckpoint / 2;
  for (auto _ : state) {
    manager.setTimedValueKind(s.streamKind, time, 1.5);
    time += kDelta;
    if (--untilTick == 0) {
      untilTick = kWritesPerCheckpoint;
      g_seconds.fetch_add(step, std::memory_order_relaxed);
    }
  }
  s.streamTime = time;
  // Each checkpoint ended within a call and moved the next one on.
  state.counters["checkpoints"] =
      static_cast<double>((s.nextCheckpoint() - dueBefore) / tarn::Manager::kCheckpointSeconds);
}

double smallest(const std::vector<double> &v) {
  return *std::min_element(v.begin(), v.end());
}
double largest(const std::vector<double> &v) {
  return *std::max_element(v.begin(), v.end());
}

const int kBlockCounts[] = {100, 500};

std::string saveName(SaveKind kind, int blocks) {
  const char *what = kind == SaveKind::kInPlace        ? "SaveInPlace"
                     : kind == SaveKind::kAtomicNoSync ? "SaveAtomicNoFsync"
                                                       : "SaveAtomicFsync";
  return what + std::to_string(blocks);
}

void registerBenchmarks() {
  for (const int blocks : kBlockCounts) {
    for (const SaveKind kind : {SaveKind::kInPlace, SaveKind::kAtomicNoSync, SaveKind::kAtomicSync})
      benchmark::RegisterBenchmark(
          saveName(kind, blocks).c_str(),
          [kind, blocks](benchmark::State &state) { saveBlocks(state, kind, blocks); })
          ->Iterations(kSaveIterations)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", smallest)
          ->ComputeStatistics("max", largest);
    benchmark::RegisterBenchmark(
        ("CheckpointPause" + std::to_string(blocks)).c_str(),
        [blocks](benchmark::State &state) { checkpointPause(state, blocks); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest);
  }
  for (const std::int64_t step : {std::int64_t{0}, tarn::Manager::kCheckpointSeconds})
    benchmark::RegisterBenchmark(step ? "WritesWithCheckpoints" : "WritesWithoutCheckpoints",
                                 [step](benchmark::State &state) { writeStream(state, step); })
        ->Iterations(kWrites)
        ->UseRealTime()
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest);
}

// The ratios of RatioReporter, then the figures themselves in plain lines.
class DurabilityReporter : public bench::RatioReporter {
 public:
  DurabilityReporter(std::string folder, std::vector<bench::Comparison> comparisons)
      : RatioReporter("durable files against in-place writes, and checkpoints",
                      std::move(comparisons)),
        folder(std::move(folder)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.error_occurred) continue;
      rounds = run.repetitions;
      Figure &f = figures[run.run_name.function_name][run.aggregate_name];
      f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto &counter : run.counters) f.counters[counter.first] = counter.second.value;
    }
  }

  void Finalize() override {
    RatioReporter::Finalize();
    std::printf("\nFigures (folder %s, %s); median of %d rounds, (smallest to largest round):\n",
                folder.c_str(), filesystemOf(folder).c_str(), static_cast<int>(rounds));
    const double blockMiB = (tarn::kBlockPrefixSize + tarn::kBlockSlots * 8.0) / kMiB;
    for (const int blocks : kBlockCounts) {
      std::printf("  save of %d changed blocks (%.1f MiB), per save:\n", blocks, blocks * blockMiB);
      const struct {
        SaveKind kind;
        const char *what;
      } saves[] = {
          {SaveKind::kInPlace, "in place (open O_TRUNC + write, no new file, no fsync)"},
          {SaveKind::kAtomicNoSync, "atomic (new file + rename), fsync off"},
          {SaveKind::kAtomicSync, "atomic (new file + rename), fsync on"},
      };
      for (const auto &save : saves) {
        std::printf("    %-56s %s\n", save.what,
                    spread(saveName(save.kind, blocks), 1e3, "ms").c_str());
      }
      const double withSync = median(saveName(SaveKind::kAtomicSync, blocks));
      const double without = median(saveName(SaveKind::kAtomicNoSync, blocks));
      if (withSync > 0 && without > 0)
        std::printf("    %-56s %.1f ms of the %.1f ms\n", "the fsyncs alone (medians)",
                    (withSync - without) * 1e3, withSync * 1e3);
    }
    std::printf(
        "  checkpoint of N changed blocks, fsync on, %zu blocks per call (the caller's own series"
        " add 2 blocks):\n",
        tarn::Manager::kCheckpointBlocksPerCall);
    for (const int blocks : kBlockCounts) {
      const std::string name = "CheckpointPause" + std::to_string(blocks);
      std::printf("    N = %d: longest call %s\n", blocks, spread(name, 1e3, "ms").c_str());
      std::printf("             over %.0f calls, %.0f ms in all, %.2f ms the median call;\n",
                  counter(name, "calls"), counter(name, "checkpoint_s") * 1e3,
                  counter(name, "median_call_s") * 1e3);
      std::printf("             a call without a checkpoint takes %.2f us\n",
                  counter(name, "ordinary_call_s") * 1e6);
    }
    const double with = median("WritesWithCheckpoints");
    std::printf(
        "  kind writes to one series, fsync on (a block file per 32768 writes as blocks leave"
        " memory):\n");
    std::printf("    %-56s %s\n", "without checkpoints (the clock never moves)",
                rate("WritesWithoutCheckpoints").c_str());
    const std::string every =
        "a checkpoint every " + std::to_string(kWritesPerCheckpoint) + " writes";
    std::printf("    %-56s %s\n", every.c_str(), rate("WritesWithCheckpoints").c_str());
    std::printf("    checkpoints per round of %d writes: %.0f with, %.0f without\n", kWrites,
                counter("WritesWithCheckpoints", "checkpoints"),
                counter("WritesWithoutCheckpoints", "checkpoints"));
    if (with > 0)
      std::printf(
          "    that is one every %.0f ms of writing, where the store makes one every %lld s\n",
          with * kWritesPerCheckpoint * 1e3,
          static_cast<long long>(tarn::Manager::kCheckpointSeconds));
    std::fflush(stdout);
  }

 private:
  struct Figure {
    double seconds = 0;
    std::map<std::string, double> counters;
  };

  const Figure *find(const std::string &name, const char *aggregate) const {
    const auto it = figures.find(name);
    if (it == figures.end()) return nullptr;
    const auto f = it->second.find(aggregate);
    return f == it->second.end() ? nullptr : &f->second;
  }
  double median(const std::string &name) const {
    const Figure *f = find(name, "median");
    return f ? f->seconds : 0;
  }
  double counter(const std::string &name, const std::string &which) const {
    const Figure *f = find(name, "median");
    if (!f) return 0;
    const auto it = f->counters.find(which);
    return it == f->counters.end() ? 0 : it->second;
  }
  std::string spread(const std::string &name, double scale, const char *unit) const {
    const Figure *m = find(name, "median"), *lo = find(name, "min"), *hi = find(name, "max");
    if (!m || !lo || !hi) return "not run";
    char text[96];
    std::snprintf(text, sizeof text, "%8.2f %s  (%.2f to %.2f)", m->seconds * scale, unit,
                  lo->seconds * scale, hi->seconds * scale);
    return text;
  }
  // Writes per second from the time per write: the slowest round is the
  // largest time.
  std::string rate(const std::string &name) const {
    const Figure *m = find(name, "median"), *lo = find(name, "min"), *hi = find(name, "max");
    if (!m || !lo || !hi || m->seconds <= 0) return "not run";
    char text[96];
    std::snprintf(text, sizeof text, "%8.2f M writes/s  (%.2f to %.2f)", 1e-6 / m->seconds,
                  1e-6 / hi->seconds, 1e-6 / lo->seconds);
    return text;
  }

  std::string folder;
  std::int64_t rounds = 0;
  std::map<std::string, std::map<std::string, Figure>> figures;
};

}  // namespace

int main(int argc, char **argv) {
  bench::InterleavedRounds rounds(argc, argv, kRounds);
  if (!rounds.initialize()) return 1;
  registerBenchmarks();
  g_store = std::make_unique<Store>();

  const char *sameBytes =
      "both write the same bytes to the same files; atomic writes a new file and renames it over "
      "the old one, in-place truncates the file (a crash leaves it cut)";
  const char *fsyncs =
      "both write the same bytes; atomic also syncs each file and its folder, in-place syncs "
      "nothing (a power cut may lose what it wrote)";
  const std::string checkpoints = "time without / time with: a checkpoint every " +
                                  std::to_string(kWritesPerCheckpoint) +
                                  " writes, far more often than the store's 60 s";
  DurabilityReporter reporter(
      g_store->folder.path,
      {
          {"save of 100 blocks, atomic without fsync / in place", "SaveAtomicNoFsync100",
           "SaveInPlace100", 0, sameBytes},
          {"save of 100 blocks, atomic with fsync / in place", "SaveAtomicFsync100",
           "SaveInPlace100", 0, fsyncs},
          {"save of 500 blocks, atomic without fsync / in place", "SaveAtomicNoFsync500",
           "SaveInPlace500", 0, sameBytes},
          {"save of 500 blocks, atomic with fsync / in place", "SaveAtomicFsync500",
           "SaveInPlace500", 0, fsyncs},
          {"write throughput, checkpoints on / off", "WritesWithoutCheckpoints",
           "WritesWithCheckpoints", 0, checkpoints.c_str()},
      });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_store.reset();
  return 0;
}
