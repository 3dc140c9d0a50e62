// "manager.ser" as a file may hold it: read into a Manager of a store without
// folder, then used as the store uses it. A file is either read or refused
// with StoreFileError; the segment heap must be as before once the Manager
// goes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

#include "fuzz/FuzzSegment.h"
#include "store/Archive.h"
#include "store/Manager.h"

namespace {

using namespace tarn;

// Folders come from the file; nothing read may reach a disk.
void forgetFolders(Manager &m) {
  m.path.clear();
  for (auto &e : m.subKindSeries) e.second->path.clear();
  for (auto &e : m.kindSeries) e.second->path.clear();
  for (auto &e : m.kindSubSeries)
    for (SeriePtr &s : e.second) s->path.clear();
}

// A few ids of a map, copied: enough to reach series read from the file.
template <class Map>
std::vector<typename Map::key_type> firstIds(const Map &map) {
  std::vector<typename Map::key_type> ids;
  for (const auto &e : map) {
    if (ids.size() == 4) break;
    ids.push_back(e.first);
  }
  return ids;
}

// A new kind and sub-kind next to those read, then a value written to a few
// sub-kinds read and their kinds read back, which folds the pending times.
void useStore(Manager &m) {
  const Time t = 1262304000;
  double out[4];
  try {
    const Kind k = m.registerKind("fuzz", 0);
    const SubKind s = m.registerSubKind(k, "fuzz", 60);
    m.setTimedValueSubKind(s, t, 1.5);
    m.getTimedValuesKind(k, t, m.delta, 4, out);
  } catch (const std::exception &) {
    // Refused by the store (too many kinds, a full segment): not a fault.
  }
  for (const SubKind &s : firstIds(m.subKindSeries)) {
    try {
      m.setTimedValueSubKind(s, t, 2.5);
    } catch (const std::exception &) {
    }
  }
  for (const Kind &k : firstIds(m.kindSeries)) {
    try {
      m.getTimedValuesKind(k, t, m.delta, 4, out);
    } catch (const std::exception &) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::attachSegment("store-file");
  const fuzz::HeapUnchanged heap;
  Manager *const m = new Manager(ShmPath(), Time(60));
  try {
    readStore(reinterpret_cast<const char *>(data), size, *m);
    forgetFolders(*m);
    useStore(*m);
  } catch (const StoreFileError &) {
    // Refused: the Manager is only discarded.
  } catch (const std::bad_alloc &) {
    // The segment is full: a limit of the store, not of the reader.
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fuzz: reading failed otherwise than by StoreFileError: %s\n", e.what());
    std::abort();
  }
  forgetFolders(*m);
  delete m;
  return 0;
}
