// The store mutex and the segment heap against their usual alternatives:
// uncontended CProcessLock Lock+Unlock vs a process-local std::mutex, and the
// heap's allocate/free vs boost::interprocess's rbtree_best_fit on one mixed
// sequence; and the heap as the store runs it, every word recorded in its
// journal first, against the same heap with none. Prints the time ratios
// after the runs, each benchmark's rounds interleaved with the others'.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/managed_external_buffer.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "InterleavedRounds.h"
#include "RatioReporter.h"
#include "platform/names.h"
#include "shm/HeapJournal.h"
#include "shm/Lock.h"
#include "shm/Memory.h"
#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"

namespace {

namespace bip = boost::interprocess;

void BM_ProcessLock(benchmark::State &state) {
  const std::string name = "Global\\tarnbench_" + std::to_string(getpid()) + ".lck";
  {
    CProcessLock lock(name.c_str());
    if (!lock.IsValid()) {
      state.SkipWithError("no named mutex");
      return;
    }
    for (auto _ : state) {
      lock.Lock();
      lock.Unlock();
    }
  }
  unlink(posixObjectPath(name.c_str()).c_str());
}
BENCHMARK(BM_ProcessLock);

void BM_StdMutex(benchmark::State &state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutex);

// A mixed sequence as the store makes it: mostly container nodes and string
// buffers, some larger buffers, now and then a series block's 256 KiB.
struct Step {
  int size;  // > 0: allocate into slot; 0: free slot
  int slot;
};

const std::vector<Step> &sequence() {
  static const std::vector<Step> steps = [] {
    std::mt19937 random(42);
    std::vector<Step> out;
    std::vector<int> live, freeSlots;
    int slots = 0;
    for (int i = 0; i < 200000; ++i) {
      const bool release = !live.empty() && random() % 100 < (live.size() > 4000 ? 60u : 45u);
      if (release) {
        const std::size_t k = random() % live.size();
        out.push_back({0, live[k]});
        freeSlots.push_back(live[k]);
        live[k] = live.back();
        live.pop_back();
        continue;
      }
      const unsigned kind = random() % 1000;
      int size = 0;
      if (kind < 700)
        size = 1 + static_cast<int>(random() % 64);
      else if (kind < 950)
        size = 65 + static_cast<int>(random() % 4032);
      else if (kind < 998)
        size = 4097 + static_cast<int>(random() % 61440);
      else
        size = 262144;
      int slot = slots;
      if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
      } else {
        ++slots;
      }
      out.push_back({size, slot});
      live.push_back(slot);
    }
    for (int slot : live) out.push_back({0, slot});
    return out;
  }();
  return steps;
}

std::size_t slotCount() {
  std::size_t slots = 0;
  for (const Step &s : sequence()) slots = std::max<std::size_t>(slots, s.slot + 1);
  return slots;
}

// 128 MiB of process memory, readable and writable throughout.
class PlainMemory : public CMemory {
 public:
  PlainMemory() {
    void *p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) std::abort();
    data = static_cast<unsigned char *>(p);
    size = kSegmentSize;
  }
  ~PlainMemory() override { munmap(data, size); }
};

template <class Allocate, class Release>
void replay(benchmark::State &state, Allocate allocate, Release release) {
  std::vector<void *> slots(slotCount());
  const std::vector<Step> &steps = sequence();
  for (auto _ : state) {
    for (const Step &s : steps) {
      if (s.size > 0) {
        slots[s.slot] = allocate(s.size);
        if (slots[s.slot] == nullptr) {
          state.SkipWithError("allocation failed");
          return;
        }
      } else {
        release(slots[s.slot]);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps.size()));
}

void BM_ShmHeap(benchmark::State &state) {
  PlainMemory memory;
  ShmHeap heap(&memory, nullptr, true);
  replay(
      state, [&](int n) { return heap.allocate(n); }, [&](void *p) { heap.deallocate(p); });
}
BENCHMARK(BM_ShmHeap)->Unit(benchmark::kMillisecond);

// As the store runs it: every heap word recorded in a journal section of its
// own before it changes, the record cut back as each operation ends.
void BM_ShmHeapJournal(benchmark::State &state) {
  PlainMemory memory;
  HeapJournal journal(nullptr);
  if (!journal.IsValid()) {
    state.SkipWithError("no journal section");
    return;
  }
  ShmHeap heap(&memory, nullptr, true);
  heap.setJournal(&journal);
  replay(
      state, [&](int n) { return heap.allocate(n); }, [&](void *p) { heap.deallocate(p); });
}
BENCHMARK(BM_ShmHeapJournal)->Unit(benchmark::kMillisecond);

// The same buffer under rbtree_best_fit, without a lock of its own, as the
// heap runs under the store mutex with none.
void BM_RbtreeBestFit(benchmark::State &state) {
  using Buffer =
      bip::basic_managed_external_buffer<char, bip::rbtree_best_fit<bip::null_mutex_family>,
                                         bip::iset_index>;
  PlainMemory memory;
  Buffer buffer(bip::create_only, memory.GetData(), memory.GetSize());
  replay(
      state, [&](int n) { return buffer.allocate(static_cast<std::size_t>(n), std::nothrow); },
      [&](void *p) { buffer.deallocate(p); });
}
BENCHMARK(BM_RbtreeBestFit)->Unit(benchmark::kMillisecond);

// The most a heap operation with its journal may cost, in the same operation without.
constexpr double kJournalGoal = 1.15;
constexpr int kRounds = 9;

}  // namespace

int main(int argc, char **argv) {
  bench::InterleavedRounds rounds(argc, argv, kRounds);
  return bench::runAndCompare(
      rounds.argc(), rounds.argv(), "time ratios (below 1 means ours is faster)",
      {
          {"CProcessLock Lock+Unlock / std::mutex lock+unlock", "BM_ProcessLock", "BM_StdMutex"},
          {"ShmHeap / rbtree_best_fit on the mixed sequence", "BM_ShmHeap", "BM_RbtreeBestFit"},
          {"ShmHeap with its journal / without, on the mixed sequence", "BM_ShmHeapJournal",
           "BM_ShmHeap", 0, nullptr, kJournalGoal},
      });
}
