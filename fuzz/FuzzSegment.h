// What every harness shares: a segment of the process's own, held under its
// lock from the first input to exit as store operations expect, and the
// check that an input leaves the segment heap as it found it.
#pragma once

#include <string>

namespace tarn {
namespace fuzz {

// Makes the process's segment at the first call; later calls do nothing.
// Aborts when no segment can be had: no input could be tried.
void attachSegment(const char *harness);

// A folder of the process's own for files a harness writes, removed at exit.
// Under $TMPDIR, which the fuzzing script points at memory.
const std::string &scratchFolder();

// Takes the heap's statistics when made and aborts, naming both, when they
// differ as it goes: memory the input left behind, or freed twice.
class HeapUnchanged {
 public:
  HeapUnchanged();
  ~HeapUnchanged();
  HeapUnchanged(const HeapUnchanged &) = delete;
  HeapUnchanged &operator=(const HeapUnchanged &) = delete;

 private:
  std::string before_;
};

}  // namespace fuzz
}  // namespace tarn
