// One block of 32768 slots of a series, in the segment, backed by its block
// file: read when the block is made, written when it is destroyed.
#pragma once

#include <type_traits>
#include <vector>

#include "shm/ShmObject.h"
#include "store/Types.h"

namespace tarn {

constexpr int kBlockSlots = 32768;

using SlotVector = std::vector<double, shmAallocator<double>>;

struct SerieBlock final : public shmObject {
  // Copies the file name, fills every slot with EMPTY_VALUE and, when the name
  // is not empty, creates the folder of the file and reads the file. Failures
  // of the file itself are swallowed; heap and folder failures throw.
  explicit SerieBlock(const ShmPath &fileName);
  // Writes the file (when named), swallowing every failure.
  ~SerieBlock();

  void initValues(SlotVector &slots);

  ShmPath fileName;
  SlotVector values;
};
static_assert(!std::is_polymorphic<SerieBlock>::value, "segment types must not be polymorphic");

}  // namespace tarn
