// A time series: slots of `delta` seconds in blocks of 32768, at most four
// blocks held in the segment (kHeldBlocks), the rest in block files.
#pragma once

#include <array>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <type_traits>

#include "shm/SegmentPtr.h"
#include "store/SerieBlock.h"
#include "store/Types.h"

namespace tarn {

class StorePlace;
using SerieBlockPtr = shmSharedPtr<SerieBlock>;

// Starts of blocks, neither held nor on disk, whose files a read looked for
// and found missing, so that later reads over them look no more: a fold
// window of the last 330 slots of a block reaches into the next one, not
// written yet, 650 times a block. A fixed array, without pointers and never
// allocating; when it is full the start found missing longest ago goes.
//
// No write of the store needs to forget a start: a block's file is written
// only while the block is held, and making a block forgets its start.
// Assumed: while the store is open nothing else puts block files in its
// folders; one put there is seen only once its start has gone from here.
struct AbsentBlocks {
  static constexpr std::size_t kSize = 16;

  AbsentBlocks() { starts.fill(kFree); }
  bool has(std::int64_t start) const {
    for (const std::int64_t s : starts)
      if (s == start) return true;
    return false;
  }
  void add(std::int64_t start) {
    starts[next % kSize] = start;
    next = static_cast<std::uint32_t>((next + 1) % kSize);
  }
  void forget(std::int64_t start) {
    for (std::int64_t &s : starts)
      if (s == start) s = kFree;
  }

  static constexpr std::int64_t kFree = -1;  // no block starts below 0
  std::array<std::int64_t, kSize> starts;
  std::uint32_t next = 0;  // where the next start goes
};

struct Serie final : public shmObject {
  using BlockMap = std::map<Time, SerieBlockPtr, std::less<std::int64_t>,
                            shmAallocator<std::pair<const Time, SerieBlockPtr>>>;
  using RecentList = std::list<Time, shmAallocator<Time>>;

  Serie();
  Serie(const ShmPath &path, const Time &delta, const Time &shift);
  ~Serie();

  // Whatever may reach a block file takes the place of the store the series
  // belongs to (one of no folder for a series of no store) from its caller.
  void setValue(const StorePlace &place, const Time &time, double value);
  bool hasValue(const StorePlace &place, const Time &time);
  std::int32_t getValues(const StorePlace &place, const Time &from, const Time &step,
                         std::int32_t count, double *out, bool makeBlocks = true);

  SerieBlockPtr getBlock(const StorePlace &place, const Time &shiftedTime, std::int32_t &slot);
  // getBlock without taking a handle: the block stays valid while `blocks`
  // holds it, that is until kHeldBlocks other blocks of this series have
  // been used.
  SerieBlock &useBlock(const StorePlace &place, const Time &shiftedTime, std::int32_t &slot);
  SerieBlockPtr createBlock(const StorePlace &place, const Time &blockStart);
  void touchBlock(const StorePlace &place, const Time &blockStart);

  // Reads for the fold, which must not fail on the edges of time. A time
  // whose slot lies before 0 after the shift, or in a block beyond the last
  // one that can be named, is refused by every write and by getValues.
  //
  // True when a write at t could reach its slot.
  bool hasSlot(std::int64_t t) const;
  // Reads count slots from `from`, one every step, as getValues does, but
  // slots in blocks beyond the last one that can be named read as empty, as
  // those before 0 do: windows of the last slots that can be written reach
  // past them.
  //
  // With makeBlocks false, a block that is not held is read from its file
  // alone and not made: a fold reads every sub-kind at every time, and the
  // blocks of hundreds of sub-kinds would not fit in the segment at once.
  void readSlots(const StorePlace &place, std::int64_t from, std::int64_t step, std::uint32_t count,
                 double *out, bool makeBlocks = true);
  // True when the slots of the times from `from` up to, not including, `to`
  // (one every step) lie in one block that can be named, so that readSlots
  // would take them with a single use of that block. False for a step other
  // than the series' delta.
  bool inOneBlock(std::int64_t from, std::int64_t to, std::int64_t step) const;
  // The count slots from `from` on, as readSlots reads them: in place when
  // they lie in one block, as nearly all windows do, otherwise copied into
  // `copy`, which must have room for them. Either way the series uses exactly
  // the blocks readSlots would, in the same order. Slots in place stay valid
  // until the series uses kHeldBlocks other blocks.
  // makeBlocks false: as readSlots, and in place only when the block is held.
  const double *windowSlots(const StorePlace &place, std::int64_t from, std::int64_t step,
                            std::uint32_t count, double *copy, bool makeBlocks = true);
  // Whether the block of the (unshifted) time t is held.
  bool holdsBlockAt(std::int64_t t) const;
  // The end in time of count slots from `from`, one every step; false when
  // it leaves 64 bits.
  static bool slotsEnd(std::int64_t from, std::int64_t step, std::uint32_t count,
                       std::int64_t &end);

  // Writes every changed block to its file; throws FileError at the first
  // that fails. The blocks stay held.
  void writeBlocks(const StorePlace &place);
  // Writes changed blocks while budget lasts, one unit each; true when none
  // is left changed. Throws FileError.
  bool writeSomeBlocks(const StorePlace &place, std::size_t &budget);
  // Lets go of the least recently used block that can go: unchanged, or
  // written to its file first. False when none can.
  bool releaseOldestBlock(const StorePlace &place);

  // delta x 32768; throws for a delta <= 0 or one whose span leaves 64 bits.
  static std::int64_t blockSpan(const Time &delta);
  // "%Y_%m_%d_%H_%M_%S.ser" of the UTC calendar time of a block start.
  static std::string blockFileName(const Time &blockStart);
  // Block files are named up to 3001-01-01 20:59:59 UTC, as far as the
  // calendar conversion they were first made with reaches; later blocks are
  // refused.
  static constexpr std::int64_t kLastBlockStart = 32535291599;
  // Blocks held in the segment at most, the most recently used; a block that
  // drops out is written to its file and freed. Four hold a fold window that
  // crosses a block edge together with the block being written, and cost a
  // series 1 MiB of the 128 MiB segment (a block is 32768 doubles), so that
  // hundreds of series fit before the least recently used must make room.
  static constexpr std::size_t kHeldBlocks = 4;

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
  // Its place in the Manager's order of use (Manager::noteUse), so that
  // memory pressure finds the series left alone longest without looking at
  // every series: the next more and less recently used, and whether it is in
  // the order at all (one with nothing to give may be left out until its
  // next use).
  Serie *newerUse = nullptr;
  Serie *olderUse = nullptr;
  bool inUseOrder = false;
  // None of them is held. Always empty without a folder.
  AbsentBlocks absentBlocks;

 private:
  BlockMap::iterator heldBlock(const StorePlace &place, const Time &shiftedTime,
                               std::int32_t &slot);
  // The block start of a shifted time, checked as every use checks it.
  std::int64_t blockStartOf(std::int64_t shiftedTime) const;
  void noteUse(std::int64_t shiftedTime, std::int64_t start);
  // Whether the block at start, not held, may have a file to read.
  bool mayHaveFile(const StorePlace &place, std::int64_t start);
  // Its block file of a start, built from the store folder of place, the
  // series' id and the start: the names the segment holds (the series' path,
  // a block's file name) are only compared, never used as a path, so damaged
  // ones cannot steer a read or write elsewhere. Empty without folder; throws FileError when the
  // series' path is not its id's folder in the store.
  boost::filesystem::path filesFolder(const StorePlace &place) const;
  std::string blockFile(const StorePlace &place, std::int64_t start) const;
};

using SeriePtr = shmSharedPtr<Serie>;
static_assert(!std::is_polymorphic<Serie>::value, "segment types must not be polymorphic");

}  // namespace tarn
