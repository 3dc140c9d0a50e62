// The store: root object of the segment, holding kinds, sub-kinds, their series
// and the attachment count of all processes.
#pragma once

#include <boost/shared_ptr.hpp>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "shm/SegmentPtr.h"
#include "store/Attachments.h"
#include "store/Serie.h"
#include "store/Types.h"

class ShmHeap;

namespace tarn {

class Manager;
using ManagerPtr = boost::shared_ptr<Manager>;

// Every call on a store that a process which died inside a change left
// damaged beyond repair; what() says what to do.
class StoreRetired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class K, class V>
using ShmMap = std::map<K, V, std::less<K>, shmAallocator<std::pair<const K, V>>>;
template <class T>
using ShmVector = std::vector<T, shmAallocator<T>>;

using KindIds = ShmMap<ShmString, Kind>;
using SubKindNames = ShmMap<ShmString, SubKind>;
using SubKindIds = ShmMap<Kind, SubKindNames>;
using SubKindSeries = ShmMap<SubKind, SeriePtr>;
using KindSeries = ShmMap<Kind, SeriePtr>;
using SubKindKinds = ShmMap<SubKind, Kind>;
using SerieVector = ShmVector<SeriePtr>;
using KindSubSeries = ShmMap<Kind, SerieVector>;
using TimeVector = ShmVector<Time>;
using PendingTimes = ShmMap<Kind, TimeVector>;

// Invariants between operations (checked by Manager::checkInvariants, which
// the store's tests run after every scenario and an opener runs before it
// takes over a segment that processes which all went away left behind; what
// is mended when they break is in store/Recovery.h):
// 0. Everything the Manager reaches (nodes, strings, vectors, series, blocks,
//    count blocks) lies in the segment.
// 1. Ids. kKindIdBase <= lastKind <= kSubKindIdBase <= lastSubKind: the last
//    ids issued. Every kind lies in (kKindIdBase, lastKind], every sub-kind
//    in (kSubKindIdBase, lastSubKind]; kindIds gives each kind one name.
// 2. Kinds. kindIds, kindSeries and subKindIds hold the same kinds.
// 3. Sub-kinds. Each name in subKindIds[k] gives a sub-kind s with
//    subKindKinds[s] == k and a series subKindSeries[s]; subKindSeries and
//    subKindKinds hold exactly these sub-kinds, so each has one name under
//    one kind.
// 4. Sub-kind series of a kind. kindSubSeries holds only kinds; for kind k it
//    holds the series of k's sub-kinds, each once, in the order they were
//    registered (that is, by id), and nothing else: the fold takes them in
//    that order, and the last with a value decides. A kind without sub-kinds
//    has an empty entry (a fold makes one) or none.
// 5. pendingTimes holds only kinds.
// 6. Series. Each kind and sub-kind has a series of its own, with the
//    store's delta and span = delta x kBlockSlots. Its blocks are keyed by
//    their start, a multiple of span from 0 on, and have kBlockSlots slots at
//    least; blocks and recentBlocks name the same blocks; lastBlock is null or
//    the block held at lastStart. At most Serie::kHeldBlocks are held, more
//    only while one of them is changed (one that should have left could not
//    be written). Its path is its id's folder, "series/<id>" under the store's
//    path (empty for a store without one), and each block's file name that
//    of its start in it (Serie::blockFileName). The count block behind each
//    handle of a series or block owns that object and counts at least the
//    handles the store holds. The blocks it remembers as having no file are
//    block starts, none held, none in a series without folder.
// 7. users is the sum of the attachments' counts: the release that takes it
//    to 0 saves the store.
// 8. The order of use (mostRecentUse, leastRecentUse) links series of the
//    store, each at most once, from the most recently used on.
class Manager final : private shmObject {
 public:
  static ManagerPtr getInstance(const char *path, const Time &delta);
  static void releaseInstance(Manager *manager);

  Manager(const ShmPath &path, const Time &delta);
  ~Manager();

  Kind registerKind(const char *name, const Time &shift);
  SubKind registerSubKind(const Kind &kind, const char *name, const Time &shift);
  void setTimedValueKind(const Kind &kind, const Time &time, double value);
  void setTimedValueSubKind(const SubKind &subKind, const Time &time, double value);
  std::int32_t getTimedValuesKind(const Kind &kind, const Time &from, const Time &step,
                                  std::int32_t count, double *out);
  std::int32_t getTimedValuesSubKind(const SubKind &subKind, const Time &from, const Time &step,
                                     std::int32_t count, double *out);

  ShmPath seriePath(std::int32_t id) const;

  // A kind's pending times are folded before every write to or read of its
  // series, and as soon as more than this many wait. Each time of a run of L
  // reads a window of 20 x L slots of every sub-kind, so a run costs in the
  // order of L x L reads: folding early keeps runs short. Their vector is
  // made with room for one more, the time that starts the fold.
  static constexpr std::size_t kFoldAfterPending = 32;

  // Whatever reaches the series' files takes the place of the store, as the
  // process opened it, from its caller.
  void foldPending(const StorePlace &place, const Kind &kind, SeriePtr series);
  void foldRun(const StorePlace &place, SerieVector &subSeries, const Time *first, const Time *last,
               const SeriePtr &series);
  double offsetAvg(const StorePlace &place, const Time &from, const Time &to,
                   const SeriePtr &subSerie, const SeriePtr &series);

  // Reads "manager.ser" when there is one; throws when it exists but cannot
  // be read whole, naming the file and why. Then sets aside series folders
  // the file does not know (left by a session that did not save).
  void load();
  // Writes every changed block, then "manager.ser" last, each file atomically.
  // False when a file could not be written; saveError() tells why. Changes
  // nothing in the segment but the blocks' changed marks.
  bool save(const StorePlace &place);
  const std::string &saveError() const;

  // Runs a checkpoint step when one is due: changed blocks, a few per call,
  // then "manager.ser". Blocks stay held. Store mutex held, between operations.
  void checkpointIfDue(const StorePlace &place) {
    if (!path.empty() && checkpointClock() >= checkpointDue) checkpointStep(place);
  }
  // Seconds of the clock checkpoints go by (monotonic, the same in every
  // process of the machine), through the seam tests set.
  static std::int64_t checkpointClock();
  static void setCheckpointClockForTesting(std::int64_t (*clock)());
  // A checkpoint is due this long after the last one ended.
  static constexpr std::int64_t kCheckpointSeconds = 60;
  // Blocks one call writes at most for a checkpoint, so that a large one is
  // spread over several calls instead of stalling one.
  static constexpr std::size_t kCheckpointBlocksPerCall = 8;

  // Writes out and frees the least recently used block of the series used
  // longest ago that has one to give; false when no block can go. Series
  // found with nothing to give leave the order of use until their next use,
  // so that a store full of blocks that cannot go (in memory only) is not
  // searched whole at every call. Store mutex held, between operations.
  bool freeLeastRecentBlock(const StorePlace &place);
  // Blocks held by all series. Store mutex held.
  std::size_t heldBlocks() const;

  // Empty when the invariants above hold, else the first violation found
  // (store/Recovery.cpp).
  // Every pointer is checked to lie in the readable segment before it is
  // followed, so a damaged Manager gives a description, never a fault.
  std::string checkInvariants() const;
  // The same, with every pointer also checked to lie in a block the heap has
  // handed out (heap: found sound; null: the committed pages only).
  std::string checkInvariants(const ShmHeap *heap) const;
  // `changing` of a store closed for good: see StoreRetired.
  static constexpr std::uint32_t kRetired = 0x52544952;

  // This build's layout of the segment's types.
  static std::uint64_t layoutStamp();
  // The reason the process's last closing release could not save, once.
  static std::string takeReleaseError();

  // Segment objects are placed and freed through shmObject's operators; the
  // base is private, so they are named here.
  using shmObject::operator new;
  using shmObject::operator delete;

  // First, so that a Manager left by another build is known before any other
  // field is trusted.
  std::uint64_t stamp;
  std::uint32_t users = 0;
  // Not 0 while an operation changes the store, so that one left set by a
  // process that died is judged (repaired or retired) before anyone goes on;
  // kRetired for a store so judged beyond repair.
  std::uint32_t changing = 0;
  // Counts the store's uses of series (Serie::lastUse).
  std::uint64_t useClock = 0;
  // Checkpoints: when the next is due (checkpointClock), and the series id a
  // running one goes on from (0: none runs).
  std::int64_t checkpointDue = 0;
  std::int32_t checkpointCursor = 0;
  Kind lastKind;
  SubKind lastSubKind;
  ShmPath path;
  Time delta;
  KindIds kindIds;
  SubKindIds subKindIds;
  SubKindSeries subKindSeries;
  KindSeries kindSeries;
  SubKindKinds subKindKinds;
  KindSubSeries kindSubSeries;
  PendingTimes pendingTimes;
  // Attachments per process, so those of a process that died can be counted
  // off `users`. Not part of "manager.ser".
  Attachments attachments;
  // Series in the order of their last use, most recent first (Serie::newerUse
  // and olderUse link them); every series holding a block that can go is in
  // it. Not part of "manager.ser".
  Serie *mostRecentUse = nullptr;
  Serie *leastRecentUse = nullptr;

  // A use of the series: it goes first in the order of use.
  void noteUse(Serie &serie);

 private:
  void checkpointStep(const StorePlace &place);
  void leaveUseOrder(Serie &serie);
  void writeStoreFile();
  void setAsideUnknownSeries();
  void relocate(const ShmPath &opened);
};

// Used in place by every process and both deliverables: no virtual table.
static_assert(!std::is_polymorphic<Manager>::value, "segment types must not be polymorphic");

}  // namespace tarn
