/*
 * Gives each fuzzing process a shared-memory segment of its own, made once and deleted at exit,
 * plus a scratch folder removed at exit. HeapUnchanged compares the heap's statistics text before
 * and after one input. attachSegment must run first, since heapStatistics reads the heap through
 * g_shmContext.
 */
#include "fuzz/FuzzSegment.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>

#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"

namespace tarn {
namespace fuzz {
namespace {

ShmLock *g_lock = nullptr;

std::string heapStatistics() {
  char buffer[ShmHeap::kStatisticsSize];
  return g_shmContext->getHeap()->statistics(buffer);
}

// Gives the segment's names back, so that runs leave nothing in /dev/shm.
void detach() {
  delete g_lock;
  g_lock = nullptr;
  delete g_shmContext;
  g_shmContext = nullptr;
}

}  // namespace

void attachSegment(const char *harness) {
  if (g_shmContext) return;
  // Harness "block-file" in process 4242 gives "tarn-fuzz-block-file-4242", so parallel fuzzing
  // processes never share a segment.
  const std::string name =
      std::string("tarn-fuzz-") + harness + "-" + std::to_string(static_cast<long>(getpid()));
  g_shmContext = new ShmContext(name.c_str());
  if (!g_shmContext->getHeap()) {
    std::fprintf(stderr, "fuzz: no segment for %s\n", name.c_str());
    std::abort();
  }
  g_lock = new ShmLock;
  // Reached once per process, because the early return above stops later calls; detach is
  // therefore registered once.
  std::atexit(detach);
}

const std::string &scratchFolder() {
  // Never destroyed, so that the removal at exit can still name it.
  static const std::string *folder = [] {
    const boost::filesystem::path p = boost::filesystem::temp_directory_path() /
                                      boost::filesystem::unique_path("tarn-fuzz-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(p);
    auto *made = new std::string(p.string());
    // By the time this runs, scratchFolder returns the static already set, without making another
    // folder.
    std::atexit([] {
      boost::system::error_code ec;
      boost::filesystem::remove_all(scratchFolder(), ec);
    });
    return made;
  }();
  return *folder;
}

HeapUnchanged::HeapUnchanged() : before_(heapStatistics()) {}

HeapUnchanged::~HeapUnchanged() {
  const std::string after = heapStatistics();
  if (after == before_) return;
  std::fprintf(stderr, "fuzz: the input changed the segment heap\n  before %s\n  after  %s\n",
               before_.c_str(), after.c_str());
  std::abort();
}

}  // namespace fuzz
}  // namespace tarn
