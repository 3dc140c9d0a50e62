// The last release of a store of 10,000 kinds: "manager.ser" saved and every
// object of the store destroyed, a heap release each. The store is made
// untimed in every round, in a folder under /dev/shm, so that the save costs
// no disk. Run it against another build of the same program in turns
// (bench/compare_builds.sh) to compare the two.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "InterleavedRounds.h"
#include "TempFolder.h"
#include "platform/names.h"
#include "shm/ShmContext.h"
#include "store/Manager.h"

namespace {

constexpr std::int64_t kDelta = 60;
constexpr int kRounds = 5;

void BM_LastReleaseOfKinds(benchmark::State &state) {
  const int kinds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<bench::TempFolder>("/dev/shm/tarnbench_release_XXXXXX");
    const std::string path = folder->file("store");
    tarn::ManagerPtr manager = tarn::Manager::getInstance(path.c_str(), kDelta);
    for (int i = 0; i < kinds; ++i) manager->registerKind(("K" + std::to_string(i)).c_str(), 0);
    state.ResumeTiming();
    manager.reset();
    state.PauseTiming();
    for (const std::string &name :
         {ShmContext::mutexName(path.c_str()), ShmContext::segmentName(path.c_str())})
      ::unlink(posixObjectPath(name.c_str()).c_str());
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LastReleaseOfKinds)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char **argv) {
  bench::InterleavedRounds rounds(argc, argv, kRounds);
  if (!rounds.initialize()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
