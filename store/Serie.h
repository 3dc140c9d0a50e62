// A time series: slots of `delta` seconds in blocks of 32768, at most four
// blocks held in the segment, the rest in block files.
#pragma once

#include <list>
#include <map>
#include <string>
#include <type_traits>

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
  // getBlock without taking a handle: the block stays valid while `blocks`
  // holds it, that is until four other blocks of this series have been used.
  SerieBlock &useBlock(const Time &shiftedTime, std::int32_t &slot);
  SerieBlockPtr createBlock(const Time &blockStart);
  void touchBlock(const Time &blockStart);

  // Writes every changed block to its file; throws FileError at the first
  // that fails. The blocks stay held.
  void writeBlocks();
  // Writes changed blocks while budget lasts, one unit each; true when none
  // is left changed. Throws FileError.
  bool writeSomeBlocks(std::size_t &budget);
  // Lets go of every held block; their changes must have been written.
  void dropBlocks();
  // Lets go of the least recently used block that can go: unchanged, or
  // written to its file first. False when none can.
  bool releaseOldestBlock();

  template <class Archive>
  void serialize(Archive &ar, unsigned version);

  // delta x 32768; throws for a delta <= 0 or one whose span leaves 64 bits.
  static std::int64_t blockSpan(const Time &delta);
  // "%Y_%m_%d_%H_%M_%S.ser" of the UTC calendar time of a block start.
  static std::string blockFileName(const Time &blockStart);
  // Block files are named up to 3001-01-01 20:59:59 UTC, as far as the
  // calendar conversion they were first made with reaches; later blocks are
  // refused.
  static constexpr std::int64_t kLastBlockStart = 32535291599;

  ShmPath path;
  Time delta;
  Time shift;
  std::int64_t span = 0;
  Time firstBlock;
  BlockMap blocks;
  RecentList recentBlocks;
  // The block used last (the front of recentBlocks) and its start, so that a
  // run of uses of one block searches nothing. Null when none.
  SerieBlock *lastBlock = nullptr;
  Time lastStart;
  // When the store last used the series (its own count), so that memory
  // pressure takes blocks from the series left alone longest.
  std::uint64_t lastUse = 0;

 private:
  BlockMap::iterator heldBlock(const Time &shiftedTime, std::int32_t &slot);
  // The block start of a shifted time, checked as every use checks it.
  std::int64_t blockStartOf(std::int64_t shiftedTime) const;
  void noteUse(std::int64_t shiftedTime, std::int64_t start);
};

using SeriePtr = shmSharedPtr<Serie>;
static_assert(!std::is_polymorphic<Serie>::value, "segment types must not be polymorphic");

}  // namespace tarn
