// The file work done beside each figure, so that a comparison with a side
// that did none shows itself: files written, reads that found a file, and
// looks for a file (each a walk to its folder and a few system calls).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/files.h"
#include "store/SerieBlock.h"

namespace bench {

// Totals of one run of a benchmark.
inline void reportFileWork(benchmark::State &state, std::uint64_t written, std::uint64_t reads,
                           std::uint64_t lookups) {
  state.counters["files written"] = static_cast<double>(written);
  state.counters["file reads"] = static_cast<double>(reads);
  state.counters["file lookups"] = static_cast<double>(lookups);
}

// The store's own work in this process from construction to report: block
// files written and read (a read counts when it found a file), and looks for
// a file (reads that found none among them).
class FileWork {
 public:
  FileWork() : blocks(tarn::blockFileCounts()), lookups(tarn::fileLookups()) {}

  void report(benchmark::State &state) const {
    const tarn::BlockFileCounts now = tarn::blockFileCounts();
    reportFileWork(state, now.writes - blocks.writes, now.reads - blocks.reads,
                   tarn::fileLookups() - lookups);
  }

 private:
  tarn::BlockFileCounts blocks;
  std::uint64_t lookups;
};

}  // namespace bench
