// One block of 32768 slots of a series, in the segment, backed by its block
// file: read when the block is made, written only when asked (eviction, a
// checkpoint, the last release) and only when its slots changed.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "shm/ShmObject.h"
#include "store/Types.h"

namespace tarn {

constexpr int kBlockSlots = 32768;

using SlotVector = std::vector<double, shmAallocator<double>>;

struct SerieBlock final : public shmObject {
  // Copies the file name, fills every slot with EMPTY_VALUE and, when the name
  // is not empty, reads the file. A file that cannot be read whole (a refused
  // header, cut short) is moved aside, never to be written over, and the
  // block keeps what could be read and counts as changed. Heap failures throw;
  // nothing on disk is made.
  explicit SerieBlock(const ShmPath &fileName);
  // Writes nothing: a block's values reach its file through writeFile.
  ~SerieBlock();

  void initValues(SlotVector &slots);

  // Puts the slots in the block file when they changed since it was read or
  // last written (never for a block without file). Throws FileError, with
  // the block still changed.
  // file: where the block's file is, as its series builds it (fileName is
  // only what it was made with).
  void writeFile(const std::string &file);

  ShmPath fileName;
  SlotVector values;
  // Slots differ from the block file.
  bool changed = false;

  // n slots of the block file at path, from slot `first` on, one every
  // `stride`, into out, read from the file alone: what a block made from it
  // would hold there (EMPTY_VALUE where the file holds nothing, or cannot be
  // read). Nothing is made in the segment, nothing moved aside.
  static void readFileSlots(const std::string &path, std::size_t first, std::size_t stride,
                            std::size_t n, double *out);
};
static_assert(!std::is_polymorphic<SerieBlock>::value, "segment types must not be polymorphic");

// Block files this process has read and written since it started, for
// benchmarks that show what a way of writing costs in disk traffic.
struct BlockFileCounts {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};
BlockFileCounts blockFileCounts();

}  // namespace tarn
