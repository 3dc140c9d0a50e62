// Attaching to and releasing the store, registrations, writes and reads.

#include "store/Manager.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem/path.hpp>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/local_lock.h"
#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "shm/ShmObject.h"
#include "store/Recovery.h"
#include "store/Report.h"
#include "store/StoreChange.h"
#include "store/StorePlace.h"
#include "store/TimeRange.h"

namespace tarn {
namespace {

// The process's current Manager; written only under ProcessLock.
Manager *g_manager = nullptr;

// Kind ids above this would share series folders with sub-kinds.
const std::int32_t kLastKindId = kSubKindIdBase;

// Keeps the threads of this process apart on the context, its path check and
// g_manager. Always taken before the store mutex, never after it, so a thread
// that holds a ShmLock must not call getInstance or drop the last copy of a
// ManagerPtr. Recursive: a ManagerPtr that cannot be made releases at once.
// Statically initialised and never destroyed, so releases may still run from
// other objects' static destructors, and nothing is allocated for it.
StaticRecursiveLock g_processLock;

class ProcessLock {
 public:
  ProcessLock() { g_processLock.lock(); }
  ~ProcessLock() { g_processLock.unlock(); }
  ProcessLock(const ProcessLock &) = delete;
  ProcessLock &operator=(const ProcessLock &) = delete;
};

// Counts off the attachments of processes that died while attached. One of
// another pid namespace cannot be judged from here; but where this process
// holds the segment alone (the kernel knows its holders in every namespace),
// every other one recorded has gone.
void forgetGone(Manager &manager) {
  std::uint64_t gone = countOffGone(manager.attachments);
  const ProcessStamp self = currentProcess();
  const bool others = std::any_of(manager.attachments.begin(), manager.attachments.end(),
                                  [&](const auto &e) { return !(e.first == self); });
  if (others && g_shmContext->heldAlone()) {
    for (auto it = manager.attachments.begin(); it != manager.attachments.end();) {
      if (it->first == self) {
        ++it;
        continue;
      }
      const std::uint32_t held = it->second;
      it = eraseEntry(manager.attachments, it);
      gone += held;
    }
  }
  manager.users = gone >= manager.users ? 0 : manager.users - static_cast<std::uint32_t>(gone);
}

// The store path as this process opened it: the Manager's own copy may be
// what a dead process left damaged.
const std::string &openedPath() {
  return StorePlace::openedOrNone().spelling();
}

// Marks the store as being changed for the scope: a mark found set at the
// start of an operation was left by a process that died in the middle of
// one. Never nested, so the end of one always clears the mark.
class Change {
 public:
  explicit Change(Manager &manager) : manager_(manager) { manager.changing = 1; }
  ~Change() { manager_.changing = 0; }
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;

 private:
  Manager &manager_;
};

// A delta or step below one second is 0 once it is a Time, and a fraction
// above it is cut off: both are whole seconds.
const char kDeltaRefused[] = "delta must be > 0 (whole seconds)";

// The store's want of memory is said once, not once per refused call; a write
// that succeeds ends the want, so the next one is said again.
std::atomic<bool> g_saidNoRoom{false};

void wroteOne() {
  if (g_saidNoRoom.load(std::memory_order_relaxed))
    g_saidNoRoom.store(false, std::memory_order_relaxed);
}

// A NaN or an infinity in one slot would spread through every fold whose
// window reaches it; the store keeps finite values only. Said once.
void refuseNonFinite(double value) {
  if (std::isfinite(value)) return;
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    report(
        "a value that is not a finite number (NaN or an infinity) was refused by the store "
        "at \"" +
        openedPath() + "\"; such values are never written");
  throw std::invalid_argument("value must be a finite number");
}

// One store operation: under the store mutex, after the judgement of a change
// a dead process left, after a checkpoint that is due, with the change mark
// set while its body runs. When the segment has no room for the body, the
// body has changed nothing (every one undoes what it did before it throws),
// so blocks are freed, least recently used first, and it runs again; it fails
// only when nothing more can go. Blocks are freed only here, between runs, so
// no block a body is using can be taken from it.
class Operation {
 public:
  Operation(Manager &manager, const StorePlace &place) : manager_(manager), place_(place) {
    judgeDeadChange(manager, place);
    manager.checkpointIfDue(place);
  }
  // A call on the Manager acts for the store this process opened: the
  // segment holds no pointer into the process to say which place it has.
  explicit Operation(Manager &manager) : Operation(manager, StorePlace::openedOrNone()) {}
  Operation(const Operation &) = delete;
  Operation &operator=(const Operation &) = delete;

  template <class Body>
  auto operator()(Body body) -> decltype(body()) {
    // Each run frees one block; a body that needs more than the segment
    // holds would free and make its own blocks for ever. Past one run per
    // block held, it cannot fit.
    std::size_t runs = 0, most = 0;
    for (;;) {
      try {
        Change change(manager_);
        return body();
      } catch (const SegmentFull &) {
        Change change(manager_);
        if (runs++ == 0) most = manager_.heldBlocks() + 1;
        if (runs > most || !manager_.freeLeastRecentBlock(place_)) {
          if (!g_saidNoRoom.exchange(true))
            report("a call on the store at \"" + openedPath() +
                   "\" needs more shared memory than the store has, with every block it can let "
                   "go of written out; it changed nothing");
          throw;
        }
      }
    }
  }

  const StorePlace &place() const { return place_; }

 private:
  ShmLock lock_;
  Manager &manager_;
  const StorePlace &place_;
};

// ManagerPtrs of this process that are alive; written only under ProcessLock.
std::size_t g_ownAttachments = 0;

// One segment serves one folder: a path spelt alike from another working
// directory names the same segment, but another folder. The way out is to
// open it where the spelling names its own folder.
[[noreturn]] void refuseOtherFolder(const std::string &storePath, const FolderIdentity &theirs,
                                    const FolderIdentity &ours) {
  const boost::filesystem::path spelt = boost::filesystem::path(storePath).lexically_normal();
  const boost::filesystem::path full(theirs.path);
  std::string from;
  if (spelt.is_relative()) {
    // The working directory it was opened from, when the spelling shows it.
    boost::filesystem::path dir = full;
    for (auto it = spelt.begin(); it != spelt.end() && !dir.empty(); ++it) dir = dir.parent_path();
    if (!dir.empty() && dir / spelt == full) from = "from \"" + dir.string() + "\"";
  }
  if (from.empty()) from = "where that names \"" + theirs.path + "\"";
  throw std::runtime_error("store \"" + storePath + "\" is open for the folder \"" + theirs.path +
                           "\", not \"" + ours.path +
                           "\": one path names one store at a time; open it as \"" + storePath +
                           "\" " + from + ", where it opens and is saved in its own folder");
}

// Processes still hold the store its folder had before it was replaced.
[[noreturn]] void refuseReplacedFolder(const FolderIdentity &ours) {
  throw std::runtime_error("store folder \"" + ours.path +
                           "\" was replaced while processes held its store; it opens again once "
                           "they have let go of it");
}

void dropContext() {
  g_saidNoRoom.store(false, std::memory_order_relaxed);
  delete g_shmContext;
  g_shmContext = nullptr;
  g_manager = nullptr;
  StorePlace::setOpened(nullptr);
}

// Destroys a Manager nobody is attached to, whose files are written. Store
// mutex held. Once the root object is cleared, nothing of it is ever taken over, so the
// destruction needs no change mark.
void closeStore(Manager *manager) {
  ShmContext::setRootObject(nullptr);
  if (g_manager == manager) g_manager = nullptr;
  delete manager;
}

// Saves a Manager nobody is attached to and destroys it; when the save
// fails it stays the root object, with its values, for the next attach.
bool saveAndClose(Manager *manager, const StorePlace &place) {
  if (!manager->save(place)) {
    report("saving the store at " + manager->path.string() + " failed: " + manager->saveError() +
           "; its values stay in shared memory for the next user");
    return false;
  }
  closeStore(manager);
  return true;
}

// Attaches the calling process to the store under the store mutex and returns
// the Manager, counted once more in `users`.
Manager *attach(const StorePlace &place, const Time &delta) {
  const std::string &storePath = place.folder();
  const FolderIdentity &ours = place.identity();
  ShmLock lock;
  g_manager = static_cast<Manager *>(ShmContext::rootObject());
  const ProcessStamp self = currentProcess();
  if (g_manager != nullptr && ours.device != 0) {
    // A record that fails its check was named when the context was opened.
    const FolderIdentity theirs = g_shmContext->storeFolder();
    if (theirs.device != 0 && theirs.sound && !(theirs == ours)) {
      // Another spelling's store is refused as such, whatever its folder.
      if (ShmPath(storePath.c_str()) != g_manager->path)
        throw std::runtime_error("manager already exists with different path");
      if (theirs.samePath(ours)) refuseReplacedFolder(ours);
      refuseOtherFolder(storePath, theirs, ours);
    }
  }

  if (Manager *manager = g_manager) {
    Operation operation(*manager, place);
    operation([&] { forgetGone(*manager); });
    const ShmPath wanted(storePath.c_str());
    const bool same = wanted == manager->path && manager->delta.value == delta.value;
    if (!same && manager->users == 0) {
      // Left by processes that went away, or by a release whose save failed:
      // saved and closed, the store opens from its files as a closed one does.
      if (!saveAndClose(manager, place)) throw std::runtime_error(manager->saveError());
    } else {
      if (wanted != manager->path) {
        throw std::runtime_error("manager already exists with different path");
      }
      if (manager->delta.value != delta.value) {
        throw std::runtime_error("manager already exists with different delta");
      }
      operation([&] {
        ++insertEntry(manager->attachments, self).first->second;
        ++manager->users;
      });
      if (ours.device != 0) g_shmContext->recordStoreFolder(ours);
      return manager;
    }
  }

  Manager *manager = new Manager(ShmPath(storePath.c_str()), delta);
  try {
    ++insertEntry(manager->attachments, self).first->second;
  } catch (...) {
    delete manager;
    throw;
  }
  manager->users = 1;
  g_manager = manager;
  ShmContext::setRootObject(manager);
  if (ours.device != 0) g_shmContext->recordStoreFolder(ours);
  return manager;
}

// A map entry made for a registration, erased again unless kept, so that a
// registration failing part-way leaves no entry behind.
template <class Map>
class NewEntry {
 public:
  NewEntry(Map &map, std::pair<typename Map::iterator, bool> made)
      : map_(map), it_(made.first), made_(made.second) {}
  ~NewEntry() {
    if (made_ && !kept_) eraseEntry(map_, it_);
  }
  NewEntry(const NewEntry &) = delete;
  NewEntry &operator=(const NewEntry &) = delete;

  typename Map::mapped_type &value() { return it_->second; }
  void keep() { kept_ = true; }

 private:
  Map &map_;
  typename Map::iterator it_;
  bool made_;
  bool kept_ = false;
};

template <class Map, class Key>
NewEntry<Map> makeEntry(Map &map, Key &&key) {
  return NewEntry<Map>(map, insertEntry(map, std::forward<Key>(key)));
}

// The series behind a handle of a map, used in place under the store mutex
// (the map's handle keeps it alive), so a write or read copies no handle.
// The kind's pending times are folded first.
Serie *foldedKindSerie(Manager &manager, const StorePlace &place, const Kind &kind) {
  const auto found = manager.kindSeries.find(kind);
  if (found == manager.kindSeries.end()) return nullptr;
  // A use before the fold: room made for it must come from other series.
  manager.noteUse(*found->second);
  if (!manager.pendingTimes.empty() && manager.pendingTimes.count(kind)) {
    manager.foldPending(place, kind, found->second);
  }
  return found->second.get();
}

Serie *subKindSerie(Manager &manager, const SubKind &subKind) {
  const auto found = manager.subKindSeries.find(subKind);
  if (found == manager.subKindSeries.end()) return nullptr;
  manager.noteUse(*found->second);
  return found->second.get();
}

// What the folder record beside the segment of path says of an opener of
// storePath, before anything is made or taken over: refuses another folder
// that the same spelling named; true when the record's folder is gone or was
// replaced at the opener's full path, whose store this opener then takes.
bool judgeFolderRecord(const StorePlace &place) {
  const std::string &storePath = place.folder();
  const FolderIdentity theirs = HeapJournal::RecordedFolderOf(place.journalName().c_str());
  if (theirs.device == 0 || !ShmContext::segmentHoldsStore(place.segmentName())) return false;
  if (!theirs.sound) {
    report("the record of the folder the shared memory of the store at \"" + storePath +
           "\" is open for is damaged and is ignored");
    return false;
  }
  const FolderIdentity ours = StorePlace::identify(storePath);
  // Another spelling of one segment: the Manager's own path check decides.
  if (theirs == ours || theirs.spelling != ours.spelling) return false;
  if (theirs.samePath(ours)) return true;
  refuseOtherFolder(storePath, theirs, ours);
}

// Opens the process's context on the store of the place, holding its folder.
void openContext(std::unique_ptr<StorePlace> place) {
  const std::string storePath = place->folder();
  const bool replaced = !storePath.empty() && judgeFolderRecord(*place);
  // Before the segment is touched: a folder open under another spelling
  // refuses this one as it stands.
  place->holdFolder();
  const StorePlace &opened = *place;
  g_shmContext = new ShmContext(
      place->spelling().c_str(),
      [&opened](void *root, const ShmHeap &heap) { return judgeLeftOver(root, heap, opened); },
      place->identity());
  g_shmContext->holdWhileOpen(place->folderHold());
  StorePlace::setOpened(std::move(place));
  if (!g_shmContext->failure().empty()) {
    // Another user's object: said as it is, and tried afresh next time.
    const std::runtime_error refused(g_shmContext->failure());
    dropContext();
    throw refused;
  }
  const std::string &note = g_shmContext->leftOverNote();
  if (!note.empty()) {
    report("the shared memory of the store at \"" + storePath +
           "\", left by processes that ended, was " + note +
           (note.compare(0, 7, "dropped") == 0
                ? "; the store opens from its files, without what was written since they were "
                  "saved"
                : ""));
    if (replaced && note == "taken over")
      report("the folder the shared memory of the store at \"" + storePath +
             "\" was left for is gone or was replaced; what it held goes into the folder \"" +
             opened.identity().path + "\" there now");
  }
}

}  // namespace

ManagerPtr Manager::getInstance(const char *path, const Time &delta) {
  if (delta.value <= 0) throw std::runtime_error(kDeltaRefused);
  checkStoreDelta(delta);
  if (!path || !*path) path = StorePlace::kNullPath;

  ProcessLock local;
  for (int attempt = 0;; ++attempt) {
    const bool madeContext = !g_shmContext;
    if (madeContext) {
      openContext(std::make_unique<StorePlace>(path));
    } else if (std::strcmp(g_shmContext->getPath().c_str(), path) != 0) {
      throw std::runtime_error("shm already exists with different path");
    }
    Manager *manager;
    try {
      manager = attach(StorePlace::openedOrNone(), delta);
    } catch (const StoreRetired &) {
      // Judged beyond repair right now, in a segment this call opened: its
      // names are let go of, so a second try opens the store from its files.
      if (!madeContext || attempt > 0) throw;
      dropContext();
      continue;
    } catch (...) {
      // A store that could not be opened at all (its "manager.ser" refused,
      // say) leaves no context behind: one bound to its path would refuse this
      // process every other store for the rest of its life.
      if (madeContext && g_shmContext->getHeap() != nullptr) {
        bool open;
        {
          ShmLock lock;
          open = ShmContext::rootObject() != nullptr;
        }
        if (!open) dropContext();
      }
      throw;
    }
    ++g_ownAttachments;
    // Made once the store mutex is given back: when the count block cannot be
    // had, the pointer runs releaseInstance at once, which undoes the
    // attachment and, if that closes the store, may destroy the context.
    return ManagerPtr(manager, &Manager::releaseInstance);
  }
}

void Manager::releaseInstance(Manager *manager) {
  if (!manager) return;
  ProcessLock local;
  if (manager != g_manager) {
    std::fputs("tarn: release of a Manager that is not the process's current one\n", stderr);
    std::abort();
  }
  --g_ownAttachments;
  bool closed = false;
  try {
    Operation operation(*manager);
    operation([&] {
      forgetGone(*manager);
      auto own = manager->attachments.find(currentProcess());
      if (own != manager->attachments.end() && --own->second == 0) {
        eraseEntry(manager->attachments, own);
      }
      if (manager->users > 0) --manager->users;
    });
    if (manager->users == 0) {
      // The files are all written before the segment changes, so that a
      // process killed while writing them leaves a store to take over.
      if (!saveAndClose(manager, operation.place())) g_manager = nullptr;
      closed = true;
    }
  } catch (const StoreRetired &) {
    // Nothing of a retired store is counted or saved; the process lets go of
    // it with its last handle, and its next attach opens the store anew.
    closed = g_ownAttachments == 0;
  }
  if (closed) dropContext();
}

Kind Manager::registerKind(const char *name, const Time &shift) {
  if (!name) throw std::invalid_argument("kind name is null");
  checkSeriesShift(shift, delta);
  return Operation(*this)([&] {
    ShmString key(name);
    const auto known = kindIds.find(key);
    if (known != kindIds.end()) return known->second;
    if (lastKind.id >= kLastKindId) throw std::runtime_error("too many kinds");

    const Kind kind(lastKind.id + 1);
    SeriePtr series = makeShmShared(new Serie(seriePath(kind.id), delta, shift));

    // Every node first; assigning the values afterwards cannot fail.
    auto idEntry = makeEntry(kindIds, std::move(key));
    auto seriesEntry = makeEntry(kindSeries, kind);
    auto subKindsEntry = makeEntry(subKindIds, kind);
    idEntry.value() = kind;
    seriesEntry.value() = series;
    subKindsEntry.value().clear();
    idEntry.keep();
    seriesEntry.keep();
    subKindsEntry.keep();
    lastKind = kind;
    return kind;
  });
}

SubKind Manager::registerSubKind(const Kind &kind, const char *name, const Time &shift) {
  if (!name) throw std::invalid_argument("sub kind name is null");
  checkSeriesShift(shift, delta);
  return Operation(*this)([&] {
    const auto owner = subKindIds.find(kind);
    if (owner == subKindIds.end()) throw std::runtime_error("wrong kind");
    SubKindNames &names = owner->second;
    ShmString key(name);
    const auto known = names.find(key);
    if (known != names.end()) return known->second;
    if (lastSubKind.id == INT32_MAX) throw std::runtime_error("too many sub kinds");

    const SubKind subKind(lastSubKind.id + 1);
    SeriePtr series = makeShmShared(new Serie(seriePath(subKind.id), delta, shift));

    auto nameEntry = makeEntry(names, std::move(key));
    auto seriesEntry = makeEntry(subKindSeries, subKind);
    auto kindEntry = makeEntry(subKindKinds, subKind);
    auto subSeriesEntry = makeEntry(kindSubSeries, kind);
    appendElement(subSeriesEntry.value(), series);  // the last step that can fail
    nameEntry.value() = subKind;
    seriesEntry.value() = series;
    kindEntry.value() = kind;
    nameEntry.keep();
    seriesEntry.keep();
    kindEntry.keep();
    subSeriesEntry.keep();
    lastSubKind = subKind;
    return subKind;
  });
}

void Manager::setTimedValueKind(const Kind &kind, const Time &time, double value) {
  refuseNonFinite(value);
  Operation operation(*this);
  operation([&] {
    Serie *const series = foldedKindSerie(*this, operation.place(), kind);
    if (!series) throw std::runtime_error("wrong kind");
    series->setValue(operation.place(), time, value);
  });
  wroteOne();
}

void Manager::setTimedValueSubKind(const SubKind &subKind, const Time &time, double value) {
  refuseNonFinite(value);
  Operation operation(*this);
  const StorePlace &place = operation.place();
  operation([&] {
    Serie *const series = subKindSerie(*this, subKind);
    if (!series) throw std::runtime_error("wrong sub kind");
    series->setValue(place, time, value);

    const auto owner = subKindKinds.find(subKind);
    if (owner == subKindKinds.end()) return;  // maps damaged: no kind to fold into
    const Kind kind = owner->second;
    auto pending = pendingTimes.find(kind);
    if (pending == pendingTimes.end()) {
      pending = insertEntry(pendingTimes, kind).first;
      roomForOne(pending->second, kFoldAfterPending + 1);
    }
    appendElement(pending->second, time);
    if (pending->second.size() > kFoldAfterPending) {
      try {
        // Folds and erases the entry; without a kind series the times are dropped.
        if (!foldedKindSerie(*this, place, kind)) foldPending(place, kind, SeriePtr());
      } catch (const std::bad_alloc &) {
        // The write runs again once there is room and brings its time anew:
        // a time twice among the pending ones would be folded twice. Times
        // already folded have their values and are passed over next time.
        const auto left = pendingTimes.find(kind);
        if (left != pendingTimes.end()) {
          TimeVector &times = left->second;
          const auto mine = std::find_if(times.begin(), times.end(),
                                         [&](const Time &t) { return t.value == time.value; });
          if (mine != times.end()) times.erase(mine);
        }
        throw;
      }
    }
  });
  wroteOne();
}

std::int32_t Manager::getTimedValuesKind(const Kind &kind, const Time &from, const Time &step,
                                         std::int32_t count, double *out) {
  Operation operation(*this);
  return operation([&] {
    if (step.value <= 0) throw std::runtime_error(kDeltaRefused);
    if (count > 0 && !out) throw std::invalid_argument("no array for the values");
    Serie *const series = foldedKindSerie(*this, operation.place(), kind);
    if (!series) throw std::runtime_error("wrong kind or subKind");
    return series->getValues(operation.place(), from, step, count, out);
  });
}

std::int32_t Manager::getTimedValuesSubKind(const SubKind &subKind, const Time &from,
                                            const Time &step, std::int32_t count, double *out) {
  Operation operation(*this);
  return operation([&] {
    if (step.value <= 0) throw std::runtime_error(kDeltaRefused);
    if (count > 0 && !out) throw std::invalid_argument("no array for the values");
    Serie *const series = subKindSerie(*this, subKind);
    if (!series) throw std::runtime_error("wrong kind or subKind");
    return series->getValues(operation.place(), from, step, count, out);
  });
}

ShmPath Manager::seriePath(std::int32_t id) const {
  return ShmPath(StorePlace::seriesFolder(path.toBoost(), id));
}

}  // namespace tarn
