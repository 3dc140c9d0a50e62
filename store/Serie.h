// A time series: slots of `delta` seconds in blocks of 32768, at most four
// blocks held in the segment, the rest in block files.
#pragma once

#include <list>
#include <map>

#include "shm/SegmentPtr.h"
#include "store/SerieBlock.h"
#include "store/Types.h"

namespace tarn {

using SerieBlockPtr = shmSharedPtr<SerieBlock>;

struct Serie final : public shmObject {
  using BlockMap = std::map<Time, SerieBlockPtr, std::less<std::int64_t>,
                            shmAallocator<std::pair<const Time, SerieBlockPtr>>>;
  using RecentList = std::list<Time, shmAallocator<Time>>;

  Serie();
  Serie(const ShmPath &path, const Time &delta, const Time &shift);
  ~Serie();

  void setValue(const Time &time, double value);
  bool hasValue(const Time &time);
  std::int32_t getValues(const Time &from, const Time &step, std::int32_t count, double *out);

  SerieBlockPtr getBlock(const Time &shiftedTime, std::int32_t &slot);
  SerieBlockPtr createBlock(const Time &blockStart);
  void touchBlock(const Time &blockStart);

  template <class Archive>
  void serialize(Archive &ar, unsigned version);

  ShmPath path;
  Time delta;
  Time shift;
  std::int64_t span = 0;
  Time firstBlock;
  BlockMap blocks;
  RecentList recentBlocks;
};

using SeriePtr = shmSharedPtr<Serie>;

}  // namespace tarn
