/*
 * Turns a Manager into a StoreImage in process memory and back, and drives writing, reading and
 * checking the store file through that image. Imaging gives each distinct series one handle, so
 * the image lists every shared series once and the maps hold handles into that list.
 * loadStoreImage does the reverse in file order, building each series only when a handle first
 * names it and stopping at the image's fieldsRead. readStore fills the Manager even when the read
 * fails part way; the verify and compare functions read only into an image and never touch the
 * Manager.
 */
#include "store/Archive.h"

#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn {

namespace {

using Handle = StoreImage::Handle;

// Copies by pointer and length, so zero bytes inside the string are kept.
std::string text(const ShmString &s) {
  return std::string(s.data(), s.size());
}

// Series get their handles in the order the file names them first.
class Imaging {
 public:
  // The emplace inserts only on first sight, with the handle the list's current size: series A, B,
  // A get 0, 1, 0 and the list holds [A, B].
  Handle handle(const SeriePtr &p) {
    if (!p) return StoreImage::kNoSerie;
    const auto known = handles_.emplace(p.get(), static_cast<Handle>(image.series.size()));
    if (known.second)
      image.series.push_back(
          StoreImage::Serie{p->path.string(), p->delta, p->shift, p->firstBlock});
    return known.first->second;
  }

  StoreImage image;

 private:
  // Keyed by the series' address, so separate owners of one series share its handle.
  std::unordered_map<const Serie *, Handle> handles_;
};

// The count comes from size() and the items from iterating, taken separately, so a map whose size
// and contents disagree yields a count that differs from the number of items.
template <class Source, class List, class Item>
void listOf(const Source &source, List &list, Item item) {
  list.count = source.size();
  list.items.reserve(source.size());
  for (const auto &e : source) list.items.push_back(item(e));
}

// The Manager's map emptied, then filled from the image's list.
template <class Map, class List, class Item>
void fill(Map &map, const List &list, Item item) {
  map.clear();
  // Items come out in map order, so inserting with the end as hint places each one without a
  // search.
  for (const auto &e : list.items) map.emplace_hint(map.end(), item(e));
}

}  // namespace

StoreImage storeImage(const Manager &m) {
  Imaging made;
  StoreImage &s = made.image;
  s.lastKind = m.lastKind;
  s.lastSubKind = m.lastSubKind;
  s.path = m.path.string();
  s.delta = m.delta;
  const auto name = [](const auto &e) { return std::make_pair(text(e.first), e.second); };
  const auto handled = [&made](const auto &e) {
    return std::make_pair(e.first, made.handle(e.second));
  };
  listOf(m.kindIds, s.kindIds, name);
  listOf(m.subKindIds, s.subKindIds, [&](const auto &e) {
    StoreImage::SubKindNames names;
    listOf(e.second, names, name);
    return std::make_pair(e.first, std::move(names));
  });
  listOf(m.subKindSeries, s.subKindSeries, handled);
  listOf(m.kindSeries, s.kindSeries, handled);
  listOf(m.subKindKinds, s.subKindKinds, [](const auto &e) { return e; });
  listOf(m.kindSubSeries, s.kindSubSeries, [&made](const auto &e) {
    StoreImage::List<Handle> handles;
    listOf(e.second, handles, [&made](const SeriePtr &p) { return made.handle(p); });
    return std::make_pair(e.first, std::move(handles));
  });
  listOf(m.pendingTimes, s.pendingTimes, [](const auto &e) {
    StoreImage::List<Time> times;
    listOf(e.second, times, [](const Time &t) { return t; });
    return std::make_pair(e.first, std::move(times));
  });
  // Marks every field as present, so loading this image would apply all of them.
  s.fieldsRead = StoreImage::kFields;
  return std::move(made.image);
}

namespace {

// The fields the image holds whole, in the order of the file.
void loadStoreImage(const StoreImage &s, Manager &m) {
  // One slot per listed series, empty until a handle first asks for it; later handles get the same
  // owner.
  std::vector<SeriePtr> made(s.series.size());
  const auto serie = [&](Handle h) {
    // at() checks the handle against the list, so a handle beyond it throws std::out_of_range
    // instead of reading past the end.
    SeriePtr &p = made.at(static_cast<std::size_t>(h));
    if (!p) {
      const StoreImage::Serie &d = s.series[static_cast<std::size_t>(h)];
      // Appended to an empty path, as every path of the store is built.
      ShmPath path;
      path /= d.path.c_str();
      Serie *const fresh = new Serie(path, d.delta, d.shift);
      fresh->firstBlock = d.firstBlock;
      // Should the count block fail, makeShmShared frees the series.
      p = makeShmShared(fresh);
    }
    return p;
  };
  const auto name = [](const auto &e) {
    return std::make_pair(ShmString(e.first.data(), e.first.size()), e.second);
  };
  const auto handled = [&](const auto &e) { return std::make_pair(e.first, serie(e.second)); };
  // Fields are applied in file order up to fieldsRead; the fields after it keep what the Manager
  // held.
  for (int field = 0; field < s.fieldsRead; ++field) {
    switch (field) {
      case 0:
        m.lastKind = s.lastKind;
        break;
      case 1:
        m.lastSubKind = s.lastSubKind;
        break;
      case 2:
        // Emptied first, so the read path replaces the old one instead of extending it.
        m.path = ShmPath();
        m.path /= s.path.c_str();
        break;
      case 3:
        m.delta = s.delta;
        break;
      case 4:
        fill(m.kindIds, s.kindIds, name);
        break;
      case 5:
        fill(m.subKindIds, s.subKindIds, [&](const auto &e) {
          SubKindNames names;
          fill(names, e.second, name);
          return std::make_pair(e.first, std::move(names));
        });
        break;
      case 6:
        fill(m.subKindSeries, s.subKindSeries, handled);
        break;
      case 7:
        fill(m.kindSeries, s.kindSeries, handled);
        break;
      case 8:
        fill(m.subKindKinds, s.subKindKinds, [](const auto &e) { return e; });
        break;
      case 9:
        fill(m.kindSubSeries, s.kindSubSeries, [&](const auto &e) {
          SerieVector v;
          v.reserve(e.second.items.size());
          for (const Handle h : e.second.items) v.push_back(serie(h));
          return std::make_pair(e.first, std::move(v));
        });
        break;
      case 10:
        fill(m.pendingTimes, s.pendingTimes, [](const auto &e) {
          TimeVector v(e.second.items.begin(), e.second.items.end());
          return std::make_pair(e.first, std::move(v));
        });
        break;
    }
  }
}

StoreImage readImage(const char *data, std::size_t size) {
  StoreImage image;
  readStoreImage(data, size, image);
  return image;
}

}  // namespace

void writeStore(std::ostream &os, const Manager &manager) {
  const std::string bytes = writeStoreImage(storeImage(manager));
  os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void readStore(const char *data, std::size_t size, Manager &manager) {
  StoreImage image;
  try {
    readStoreImage(data, size, image);
  } catch (const StoreFileError &) {
    // What was read whole before the fault, for a Manager only discarded:
    // the file's own reason goes on, whatever this costs the segment.
    try {
      // Any failure of this partial load is swallowed so that the StoreFileError from the file is
      // what the caller sees.
      loadStoreImage(image, manager);
    } catch (...) {
    }
    throw;
  }
  loadStoreImage(image, manager);
}

void readStore(std::istream &is, Manager &manager) {
  // The whole stream is read first; bad() tells a failed read from a plain end of input.
  const std::string bytes{std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>()};
  if (is.bad()) throw StoreFileError("unreadable");
  readStore(bytes.data(), bytes.size(), manager);
}

void verifyStore(const char *data, std::size_t size, const StoreImage &mine) {
  compareReadBack(mine, readImage(data, size));
}

void verifyStore(const char *data, std::size_t size, const Manager &manager) {
  verifyStore(data, size, storeImage(manager));
}

std::string differsFromSaved(const char *data, std::size_t size, const Manager &manager) {
  const StoreImage saved = readImage(data, size);
  return differsFromSaved(storeImage(manager), saved);
}

std::set<std::int32_t> savedSeriesIds(const char *data, std::size_t size) {
  const StoreImage saved = readImage(data, size);
  std::set<std::int32_t> ids;
  // Ids keyed in both series maps are merged; the set keeps one copy of each.
  for (const auto &e : saved.kindSeries.items) ids.insert(e.first.id);
  for (const auto &e : saved.subKindSeries.items) ids.insert(e.first.id);
  return ids;
}

}  // namespace tarn
