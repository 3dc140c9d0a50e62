// The Manager's own life on disk: "manager.ser" read when it is made, the
// store written at checkpoints and at the last release.
//
// Order of writes: every block file first, "manager.ser" last, each one
// replaced atomically (platform/files.h). A crash at any byte leaves every
// file old or new and whole; a saved "manager.ser" never names a series whose
// folder could hold another series' blocks (see setAsideUnknownSeries).
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "store/Archive.h"
#include "store/Manager.h"
#include "store/Report.h"
#include "store/StoreFile.h"
#include "store/StorePlace.h"

namespace tarn {

namespace {

constexpr const char *kStoreFile = StorePlace::kStoreFile;

std::atomic<std::int64_t (*)()> g_clock{&monotonicSeconds};

// Process-local: what the last failed save of this process said.
std::string &lastSaveError() {
  static std::string error;
  return error;
}

template <class M, class Visit>
void forEachSerie(M &m, Visit visit) {
  for (const auto &entry : m.kindSeries)
    if (entry.second) visit(entry.first.id, *entry.second);
  for (const auto &entry : m.subKindSeries)
    if (entry.second) visit(entry.first.id, *entry.second);
}

// A series path that is not its id's folder under the store's makes a file
// damaged: it would steer reads and writes elsewhere.
void checkSeriesFolders(const Manager &m) {
  const boost::filesystem::path store = m.path.toBoost();
  // The folder as the store spells it, up to its id: a path spelt just so is
  // its folder, and only another spelling is compared element by element.
  std::string spelt;
  if (!store.empty()) {
    spelt = StorePlace::seriesFolder(store, 0).string();
    spelt.pop_back();
  }
  forEachSerie(m, [&](std::int32_t id, const Serie &serie) {
    const ShmString &text = serie.path.native();
    const std::string digits = std::to_string(id);
    if (!spelt.empty() && text.size() == spelt.size() + digits.size() &&
        text.compare(0, spelt.size(), spelt) == 0 &&
        text.compare(spelt.size(), digits.size(), digits) == 0)
      return;
    if (serie.path.toBoost() != StorePlace::seriesFolder(store, id))
      throw std::runtime_error("series " + std::to_string(id) + " has the path \"" +
                               serie.path.string() + "\", not its folder in the store");
  });
}

}  // namespace

Manager::Manager(const ShmPath &path, const Time &delta)
    : stamp(layoutStamp()),
      lastKind(kKindIdBase),
      lastSubKind(kSubKindIdBase),
      path(path),
      delta(delta) {
  load();
  checkpointDue = checkpointClock() + kCheckpointSeconds;
}

Manager::~Manager() {}

std::int64_t Manager::checkpointClock() {
  return g_clock.load(std::memory_order_relaxed)();
}

void Manager::setCheckpointClockForTesting(std::int64_t (*clock)()) {
  g_clock.store(clock ? clock : &monotonicSeconds);
}

void Manager::load() {
  if (path.empty()) return;
  const std::string file = StorePlace::storeFile(path.toBoost()).string();
  std::string bytes;
  bool found;
  try {
    found = readWholeFile(file, bytes);
  } catch (const std::exception &e) {
    throw std::runtime_error(std::string("cannot read the store: ") + e.what() +
                             "; move the file away to start afresh");
  }
  if (found) {
    try {
      const ShmPath opened = path;
      readStore(bytes.data(), bytes.size(), *this);
      relocate(opened);
      // What the reader cannot see item by item: the rules between maps.
      const std::string broken = checkInvariants();
      if (!broken.empty()) throw std::runtime_error(broken);
    } catch (const SegmentFull &e) {
      // The file is sound as far as it was read: the memory failed, not it.
      throw std::runtime_error("cannot load \"" + file + "\": " + e.what());
    } catch (const std::exception &e) {
      // Starting empty would write over it at the next save, and lose every
      // series' index of block files with it.
      throw std::runtime_error("cannot read \"" + file + "\": " + e.what() +
                               "; move the file away to start afresh");
    }
  }
  setAsideUnknownSeries();
}

// The paths a file holds are those of the folder it was saved in, which may
// since have been moved or copied: they are only compared, and every path the
// store uses is built again from the folder opened.
void Manager::relocate(const ShmPath &opened) {
  checkSeriesFolders(*this);
  path = opened;
  forEachSerie(*this, [&](std::int32_t id, Serie &serie) { serie.path = seriePath(id); });
}

// Series folders that "manager.ser" does not name were written by a session
// that ended before saving it (eviction and checkpoints write blocks of
// series registered since). A series registered now under such an id would
// read their blocks as its own, so they go aside, kept for whoever wants them.
void Manager::setAsideUnknownSeries() {
  const boost::filesystem::path folder = StorePlace::seriesFolders(path.toBoost());
  boost::system::error_code error;
  if (!boost::filesystem::is_directory(boost::filesystem::symlink_status(folder, error))) return;
  std::set<std::string> known;
  forEachSerie(*this, [&](std::int32_t id, const Serie &) { known.insert(std::to_string(id)); });
  std::vector<std::string> unknown;
  for (boost::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!known.count(name)) unknown.push_back(name);
  }
  for (const std::string &name : unknown) {
    try {
      const std::string aside = moveAside(folder.string(), name,
                                          "../" + std::string(StorePlace::kAsideFolder), "unsaved");
      report("series folder " + (folder / name).string() +
             " is not named by the saved store; moved to " + aside);
    } catch (const std::exception &e) {
      report(std::string("series folder not named by the saved store left in place: ") + e.what());
    }
  }
}

// The bytes are read back as load reads them before they replace anything:
// a file load refuses would lose every series' index of block files, and the
// readable file it replaced with it.
void Manager::writeStoreFile() {
  // One image for the bytes and for what they must read back as.
  const StoreImage image = storeImage(*this);
  const std::string bytes = writeStoreImage(image);
  // Nothing changed since the file was written (or read): the same bytes
  // again would cost a write and two syncs. A store opened in another folder
  // than the one its file was saved in differs in its path, and is written.
  std::string saved;
  if (readWholeFile(StorePlace::storeFile(path.toBoost()).string(), saved) && saved == bytes)
    return;
  try {
    verifyStore(bytes.data(), bytes.size(), image);
    checkSeriesFolders(*this);
  } catch (const std::exception &e) {
    throw std::runtime_error(std::string(kStoreFile) +
                             " left as it was: its new bytes would not load back: " + e.what());
  }
  const FilePart part{bytes.data(), bytes.size()};
  replaceFile(path.string(), kStoreFile, &part, 1);
}

bool Manager::save(const StorePlace &place) {
  if (path.empty()) return true;
  try {
    {
      // Every block in place before the file that names them.
      FolderSyncs blocks;
      forEachSerie(*this, [&](std::int32_t, Serie &serie) { serie.writeBlocks(place); });
      blocks.sync();
    }
    writeStoreFile();
    return true;
  } catch (const std::exception &e) {
    lastSaveError() = e.what();
    return false;
  }
}

const std::string &Manager::saveError() const {
  return lastSaveError();
}

void Manager::checkpointStep(const StorePlace &place) {
  std::size_t budget = kCheckpointBlocksPerCall;
  bool done = true;
  try {
    // Series by id, kinds before sub-kinds (their ids are below), from where
    // the last step stopped.
    const auto visit = [&](auto &map) {
      using Key = typename std::decay_t<decltype(map)>::key_type;
      for (auto it = map.lower_bound(Key(checkpointCursor)); it != map.end(); ++it) {
        if (!it->second) continue;
        if (!it->second->writeSomeBlocks(place, budget)) {
          checkpointCursor = it->first.id;
          return false;
        }
      }
      return true;
    };
    {
      FolderSyncs blocks;
      done = visit(kindSeries) && visit(subKindSeries);
      blocks.sync();
    }
    if (done) writeStoreFile();
  } catch (const std::exception &e) {
    report("checkpoint of " + path.string() + " failed: " + e.what());
    done = true;
  }
  if (done) {
    checkpointCursor = 0;
    checkpointDue = checkpointClock() + kCheckpointSeconds;
  }
}

void Manager::noteUse(Serie &serie) {
  serie.lastUse = ++useClock;
  if (mostRecentUse == &serie) return;
  leaveUseOrder(serie);
  serie.olderUse = mostRecentUse;
  serie.newerUse = nullptr;
  if (mostRecentUse != nullptr) mostRecentUse->newerUse = &serie;
  mostRecentUse = &serie;
  if (leastRecentUse == nullptr) leastRecentUse = &serie;
  serie.inUseOrder = true;
}

void Manager::leaveUseOrder(Serie &serie) {
  if (!serie.inUseOrder) return;
  (serie.newerUse ? serie.newerUse->olderUse : mostRecentUse) = serie.olderUse;
  (serie.olderUse ? serie.olderUse->newerUse : leastRecentUse) = serie.newerUse;
  serie.newerUse = serie.olderUse = nullptr;
  serie.inUseOrder = false;
}

bool Manager::freeLeastRecentBlock(const StorePlace &place) {
  for (Serie *serie = leastRecentUse; serie != nullptr;) {
    Serie *const newer = serie->newerUse;
    const bool gave = serie->releaseOldestBlock(place);
    // Nothing left, or nothing that can go (changed blocks of a store in
    // memory only, or a full disk): out of the order until its next use.
    if (!gave || serie->blocks.empty()) leaveUseOrder(*serie);
    if (gave) return true;
    serie = newer;
  }
  return false;
}

std::size_t Manager::heldBlocks() const {
  std::size_t held = 0;
  forEachSerie(*this, [&](std::int32_t, const Serie &serie) { held += serie.blocks.size(); });
  return held;
}

std::string Manager::takeReleaseError() {
  std::string error;
  error.swap(lastSaveError());
  return error;
}

}  // namespace tarn
