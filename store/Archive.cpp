#include "store/Archive.h"

#include <algorithm>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_oarchive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarn {

namespace {

constexpr char kSignature[] = "serialization::archive";
constexpr std::uint32_t kSignatureLength = sizeof kSignature - 1;
// int, long, float and double as the files were first written.
constexpr unsigned char kSizes[4] = {4, 4, 4, 8};

[[noreturn]] void refuse(const std::string &reason) {
  throw StoreFileError(reason);
}

}  // namespace

std::array<char, kArchiveHeaderSize> archiveHeader() {
  std::array<char, kArchiveHeaderSize> h{};
  char *p = h.data();
  std::memcpy(p, &kSignatureLength, 4);
  std::memcpy(p + 4, kSignature, kSignatureLength);
  p[26] = static_cast<char>(kArchiveLibraryVersion);
  std::memcpy(p + 27, kSizes, 4);
  const std::int32_t byteOrder = 1;
  std::memcpy(p + 31, &byteOrder, 4);
  return h;
}

unsigned checkArchiveHeader(const char *data, std::size_t size) {
  if (size == 0) refuse("empty file");
  if (size < kArchiveHeaderSize) refuse("cut short");
  std::uint32_t length;
  std::memcpy(&length, data, 4);
  if (length != kSignatureLength || std::memcmp(data + 4, kSignature, kSignatureLength) != 0)
    refuse("not an archive of the store");
  const unsigned version = static_cast<unsigned char>(data[26]);
  if (version > kArchiveLibraryVersion)
    refuse("unsupported archive version " + std::to_string(version));
  if (std::memcmp(data + 27, kSizes, 4) != 0) refuse("number sizes other than 4, 4, 4, 8");
  std::int32_t byteOrder;
  std::memcpy(&byteOrder, data + 31, 4);
  if (byteOrder != 1) refuse("other byte order");
  return version;
}

unsigned readArchiveHeader(std::istream &is) {
  std::array<char, kArchiveHeaderSize> h;
  is.read(h.data(), h.size());
  return checkArchiveHeader(h.data(), static_cast<std::size_t>(is.gcount()));
}

StoreOArchive::StoreOArchive(std::ostream &os)
    : Base(os, boost::archive::no_header | boost::archive::no_codecvt) {
  const auto header = archiveHeader();
  this->save_binary(header.data(), header.size());
}

void StoreOArchive::save_override(const boost::archive::version_type &t) {
  const unsigned v = t;
  if (v > UINT8_MAX) throw std::length_error("class version too large for the archive");
  const std::uint8_t x = static_cast<std::uint8_t>(v);
  this->save_binary(&x, 1);
}

void StoreOArchive::save_override(const boost::serialization::collection_size_type &t) {
  const std::size_t n = t;
  if (n > UINT32_MAX) throw std::length_error("collection too large for the archive");
  const std::uint32_t x = static_cast<std::uint32_t>(n);
  this->save_binary(&x, 4);
}

void StoreOArchive::save_override(const boost::serialization::item_version_type &t) {
  const std::uint32_t x = static_cast<unsigned>(t);
  this->save_binary(&x, 4);
}

void writeStore(std::ostream &os, const Manager &manager) {
  StoreOArchive ar(os);
  ar << manager;
}

namespace {

// The types of "manager.ser", each framed by Boost's rules: two bytes of class
// information (tracking level, class version) before the first object of a
// type, and a class id counted for each type in the order the file meets it.
// Series are the exception: the class id goes to the first series pointer,
// empty or not, and the class information to the first series written.
enum Type : int {
  kManagerType,
  kKindType,
  kSubKindType,
  kPathType,
  kTimeType,
  kStringType,
  kSeriePtrType,
  kKindIdsType,
  kKindIdsItem,
  kSubKindIdsType,
  kSubKindIdsItem,
  kSubKindNamesType,
  kSubKindNamesItem,
  kSubKindSeriesType,
  kSubKindSeriesItem,
  kKindSeriesType,
  kKindSeriesItem,
  kSubKindKindsType,
  kSubKindKindsItem,
  kKindSubSeriesType,
  kKindSubSeriesItem,
  kSerieVectorType,
  kPendingTimesType,
  kPendingTimesItem,
  kTimeVectorType,
  kTypes
};

// The class version series handles are written with; every other type has 0.
constexpr unsigned kSeriePtrVersion = 1;

// The least bytes one element of a collection takes, class information not
// counted: ids 4, a time 8, a text or a collection 4 at least, a series
// handle 2 (an empty one).
constexpr std::size_t kLeastIdAndText = 8;
constexpr std::size_t kLeastIdAndHandle = 6;
constexpr std::size_t kLeastTwoIds = 8;
constexpr std::size_t kLeastIdAndCollection = 8;
constexpr std::size_t kLeastHandle = 2;
constexpr std::size_t kLeastTime = 8;

// What "manager.ser" gives back, in process memory: the Manager's archived
// fields under their names, so that one reader fills either, and a save can
// read its own bytes back without touching the segment.
struct SavedSerie {
  std::string path;
  Time delta, shift, firstBlock;
};
using SavedSeriePtr = std::shared_ptr<const SavedSerie>;

struct SavedStore {
  Kind lastKind;
  SubKind lastSubKind;
  std::string path;
  Time delta;
  std::map<std::string, Kind> kindIds;
  std::map<Kind, std::map<std::string, SubKind>> subKindIds;
  std::map<SubKind, SavedSeriePtr> subKindSeries;
  std::map<Kind, SavedSeriePtr> kindSeries;
  std::map<SubKind, Kind> subKindKinds;
  std::map<Kind, std::vector<SavedSeriePtr>> kindSubSeries;
  std::map<Kind, std::vector<Time>> pendingTimes;
};

// How the reader makes the paths and series of each kind of store.
template <class Store>
struct Making;

template <>
struct Making<Manager> {
  // Appended to an empty path, as every path of the store is built.
  static ShmPath path(const std::string &text) {
    ShmPath p;
    p /= text.c_str();
    return p;
  }
  static SeriePtr serie(const ShmPath &path, Time delta, Time shift, Time firstBlock) {
    Serie *const made = new Serie(path, delta, shift);
    made->firstBlock = firstBlock;
    // Should the count block fail, makeShmShared frees the series.
    return makeShmShared(made);
  }
};

template <>
struct Making<SavedStore> {
  static std::string path(const std::string &text) {
    return (boost::filesystem::path() / text.c_str()).string();
  }
  static SavedSeriePtr serie(const std::string &path, Time delta, Time shift, Time firstBlock) {
    return std::make_shared<const SavedSerie>(SavedSerie{path, delta, shift, firstBlock});
  }
};

// Reads "manager.ser" into a store as Boost would read a sound file, and
// refuses what Boost would trust: every count, length and id is checked
// against the bytes left and the ids the file has given out before it is used.
template <class Store>
class StoreReader {
  using Make = Making<Store>;
  using SeriesHandle = typename decltype(Store::kindSeries)::mapped_type;
  using SubKindNamesOf = typename decltype(Store::subKindIds)::mapped_type;
  using SeriesList = typename decltype(Store::kindSubSeries)::mapped_type;
  using TimeList = typename decltype(Store::pendingTimes)::mapped_type;
  using Name = typename decltype(Store::kindIds)::key_type;

 public:
  StoreReader(const char *data, std::size_t size, Store &store)
      : at_(data), end_(data + size), m_(store) {
    libraryVersion_ = checkArchiveHeader(data, size);
    at_ += kArchiveHeaderSize;
  }

  void read() {
    object(kManagerType);
    m_.lastKind = kind();
    m_.lastSubKind = subKind();
    // Kinds and sub-kinds share the series folders by id: counters out of
    // their ranges would issue a sub-kind a kind's id.
    if (m_.lastKind.id < kKindIdBase || m_.lastKind.id > kSubKindIdBase ||
        m_.lastSubKind.id < kSubKindIdBase)
      refuse("id counters out of range");
    m_.path = Make::path(pathText());
    const Time delta = time();
    std::int64_t span;
    if (delta.value <= 0 || __builtin_mul_overflow(delta.value, std::int64_t{kBlockSlots}, &span))
      refuse("store delta out of range");
    m_.delta = delta;

    readMap(kKindIdsType, kKindIdsItem, kLeastIdAndText, m_.kindIds, [&] {
      Name name = string();
      return std::make_pair(std::move(name), kindId());
    });
    readMap(kSubKindIdsType, kSubKindIdsItem, kLeastIdAndCollection, m_.subKindIds, [&] {
      const Kind k = kindId();
      SubKindNamesOf names;
      readMap(kSubKindNamesType, kSubKindNamesItem, kLeastIdAndText, names, [&] {
        Name name = string();
        return std::make_pair(std::move(name), subKindId());
      });
      return std::make_pair(k, std::move(names));
    });
    readMap(kSubKindSeriesType, kSubKindSeriesItem, kLeastIdAndHandle, m_.subKindSeries, [&] {
      const SubKind s = subKindId();
      return std::make_pair(s, serie());
    });
    readMap(kKindSeriesType, kKindSeriesItem, kLeastIdAndHandle, m_.kindSeries, [&] {
      const Kind k = kindId();
      return std::make_pair(k, serie());
    });
    readMap(kSubKindKindsType, kSubKindKindsItem, kLeastTwoIds, m_.subKindKinds, [&] {
      const SubKind s = subKindId();
      return std::make_pair(s, kindId());
    });
    readMap(kKindSubSeriesType, kKindSubSeriesItem, kLeastIdAndCollection, m_.kindSubSeries, [&] {
      const Kind k = kindId();
      SeriesList v;
      const std::uint32_t n = collection(kSerieVectorType, kLeastHandle);
      for (std::uint32_t i = 0; i < n; ++i) {
        SeriesHandle s = serie();
        if (s) v.push_back(std::move(s));
      }
      return std::make_pair(k, std::move(v));
    });
    readMap(kPendingTimesType, kPendingTimesItem, kLeastIdAndCollection, m_.pendingTimes, [&] {
      const Kind k = kindId();
      TimeList v;
      const std::uint32_t n = collection(kTimeVectorType, kLeastTime);
      v.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) v.push_back(time());
      return std::make_pair(k, std::move(v));
    });

    if (at_ != end_) refuse("bytes after the last field");
    checkRelations();
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

  void take(void *out, std::size_t n) {
    if (left() < n) refuse("cut short");
    std::memcpy(out, at_, n);
    at_ += n;
  }
  template <class T>
  T number() {
    T v;
    take(&v, sizeof v);
    return v;
  }

  // Class information, as the table of types has it: a file that says
  // otherwise was framed by rules this reader does not know (Boost would read
  // an object id after a tracked object, for one).
  void classInfo(bool tracked, unsigned knownVersion) {
    const std::uint8_t tracking = number<std::uint8_t>();
    const unsigned version = libraryVersion_ < 3 ? number<std::uint32_t>() : number<std::uint8_t>();
    if (tracking != (tracked ? 1 : 0)) refuse("unexpected tracking level");
    if (version > knownVersion) refuse("unsupported class version " + std::to_string(version));
  }

  void object(Type type) {
    if (met_[type]) return;
    met_[type] = true;
    ++classIds_;
    classInfo(false, type == kSeriePtrType ? kSeriePtrVersion : 0);
  }

  // A collection's head; the count is held against the bytes left.
  std::uint32_t collection(Type type, std::size_t leastItemBytes) {
    object(type);
    const std::uint32_t count = number<std::uint32_t>();
    if (libraryVersion_ > 3) number<std::uint32_t>();  // item version; nothing depends on it
    if (count > left() / leastItemBytes) refuse("count beyond the file");
    return count;
  }

  // Each element goes in once read whole. Keys come in ascending order, as
  // the maps were written; anything else is damage (a repeated key above all).
  // Empty series handles are left out.
  template <class Map, class ReadItem>
  void readMap(Type type, Type itemType, std::size_t leastItemBytes, Map &map, ReadItem readItem) {
    map.clear();
    const std::uint32_t n = collection(type, leastItemBytes);
    for (std::uint32_t i = 0; i < n; ++i) {
      object(itemType);
      auto item = readItem();
      if (!map.empty() && !(std::prev(map.end())->first < item.first))
        refuse("map keys out of order");
      if (isEmptyHandle(item.second)) continue;
      map.emplace_hint(map.end(), std::move(item.first), std::move(item.second));
    }
  }
  template <class T>
  static bool isEmptyHandle(const T &) {
    return false;
  }
  static bool isEmptyHandle(const SeriesHandle &p) { return !p; }

  std::string text() {
    const std::uint32_t length = number<std::uint32_t>();
    if (length > left()) refuse("text beyond the file");
    const char *begin = at_;
    at_ += length;
    const void *nul = std::memchr(begin, '\0', length);
    return std::string(begin, nul ? static_cast<const char *>(nul) : at_);
  }

  Kind kind() {
    object(kKindType);
    return Kind(number<std::int32_t>());
  }
  SubKind subKind() {
    object(kSubKindType);
    return SubKind(number<std::int32_t>());
  }
  // Ids in the maps were all issued by the counters, which only grow; one
  // above its counter would be issued a second time.
  Kind kindId() {
    const Kind k = kind();
    if (k.id <= kKindIdBase) refuse("kind id out of range");
    if (k.id > m_.lastKind.id) refuse("kind id above the last issued");
    return k;
  }
  SubKind subKindId() {
    const SubKind s = subKind();
    if (s.id <= kSubKindIdBase) refuse("sub-kind id out of range");
    if (s.id > m_.lastSubKind.id) refuse("sub-kind id above the last issued");
    return s;
  }
  Time time() {
    object(kTimeType);
    return Time(number<std::int64_t>());
  }
  Name string() {
    object(kStringType);
    const std::string t = text();
    return Name(t.data(), t.size());
  }
  std::string pathText() {
    object(kPathType);
    return text();
  }

  SeriesHandle serie() {
    object(kSeriePtrType);
    if (serieClassId_ < 0) serieClassId_ = classIds_++;
    const std::int16_t classId = number<std::int16_t>();
    if (classId == -1) return SeriesHandle();
    if (classId != serieClassId_) refuse("series pointer of an unknown class");
    if (!serieInfoRead_) {
      classInfo(true, 0);
      serieInfoRead_ = true;
    }
    const std::uint32_t id = number<std::uint32_t>();
    if (id < series_.size()) return series_[id];
    if (id > series_.size()) refuse("series reference to an unknown object");

    // Every series shares the store's slot width: folding reads a kind and
    // its sub-kinds slot for slot.
    const auto p = Make::path(pathText());
    const Time d = time(), shift = time(), first = time();
    if (d.value != m_.delta.value) refuse("series delta other than the store's");
    series_.push_back(Make::serie(p, d, shift, first));
    return series_.back();
  }

  // Each series belongs to one kind or one sub-kind, and a sub-kind's series
  // is listed only under its own kind: otherwise one series would be written
  // through two ids, or folded into itself.
  void checkRelations() const {
    std::unordered_map<const void *, SubKind> subKindOf;
    for (const auto &e : m_.subKindSeries)
      if (!subKindOf.emplace(e.second.get(), e.first).second) refuse("one series filed twice");
    std::unordered_set<const void *> kindOwned;
    for (const auto &e : m_.kindSeries)
      if (subKindOf.count(e.second.get()) || !kindOwned.insert(e.second.get()).second)
        refuse("one series filed twice");
    std::unordered_set<const void *> listed;
    for (const auto &e : m_.kindSubSeries) {
      for (const auto &s : e.second) {
        if (kindOwned.count(s.get()) || !listed.insert(s.get()).second)
          refuse("one series filed twice");
        const auto sub = subKindOf.find(s.get());
        if (sub == subKindOf.end()) continue;
        const auto owner = m_.subKindKinds.find(sub->second);
        if (owner != m_.subKindKinds.end() && owner->second != e.first)
          refuse("sub-kind series listed under another kind");
      }
    }
  }

  const char *at_;
  const char *const end_;
  Store &m_;
  unsigned libraryVersion_ = 0;
  bool met_[kTypes] = {};
  int classIds_ = 0;
  int serieClassId_ = -1;
  bool serieInfoRead_ = false;
  // Series by object id; process memory, pointing into the segment for a
  // Manager.
  std::vector<SeriesHandle> series_;
};

// What the bytes give back, compared with the Manager they were made from.
// Empty series handles are written but never read back, so the Manager's are
// passed over; each series read must stand for one series of the Manager,
// shared by the same handles.
class ReadBack {
 public:
  ReadBack(const SavedStore &saved, const Manager &manager) : s_(saved), m_(manager) {}

  void compare() {
    if (s_.lastKind != m_.lastKind || s_.lastSubKind != m_.lastSubKind)
      refuse("id counters differ from the store's");
    if (s_.path != m_.path.string()) refuse("the path differs from the store's");
    if (s_.delta.value != m_.delta.value) refuse("the delta differs from the store's");
    sameMap(m_.kindIds, s_.kindIds, "kind names", [](const auto &mine, const auto &saved) {
      return sameText(mine.first, saved.first) && mine.second == saved.second;
    });
    sameMap(
        m_.subKindIds, s_.subKindIds, "sub-kind names", [](const auto &mine, const auto &saved) {
          if (mine.first != saved.first) return false;
          sameMap(mine.second, saved.second, "sub-kind names", [](const auto &n, const auto &o) {
            return sameText(n.first, o.first) && n.second == o.second;
          });
          return true;
        });
    const auto sameSeries = [this](const auto &mine, const auto &saved) {
      return mine.first == saved.first && sameSerie(mine.second, saved.second);
    };
    sameMap(m_.subKindSeries, s_.subKindSeries, "sub-kind series", sameSeries);
    sameMap(m_.kindSeries, s_.kindSeries, "kind series", sameSeries);
    sameMap(m_.subKindKinds, s_.subKindKinds, "sub-kinds' kinds",
            [](const auto &mine, const auto &saved) { return mine == saved; });
    sameMap(m_.kindSubSeries, s_.kindSubSeries, "kinds' sub-kind series",
            [this](const auto &mine, const auto &saved) {
              if (mine.first != saved.first) return false;
              auto next = saved.second.begin();
              for (const SeriePtr &p : mine.second) {
                if (!p) continue;
                if (next == saved.second.end() || !sameSerie(p, *next)) return false;
                ++next;
              }
              return next == saved.second.end();
            });
    sameMap(m_.pendingTimes, s_.pendingTimes, "pending times",
            [](const auto &mine, const auto &saved) {
              return mine.first == saved.first &&
                     std::equal(mine.second.begin(), mine.second.end(), saved.second.begin(),
                                saved.second.end(),
                                [](const Time &a, const Time &b) { return a.value == b.value; });
            });
  }

 private:
  [[noreturn]] static void differ(const char *what) {
    refuse(std::string(what) + " differ from the store's");
  }

  static bool sameText(const ShmString &mine, const std::string &saved) {
    return saved.compare(0, std::string::npos, mine.data(), mine.size()) == 0;
  }

  template <class T>
  static bool isEmptyHandle(const T &) {
    return false;
  }
  static bool isEmptyHandle(const SeriePtr &p) { return !p; }

  // Item by item. The count Boost wrote is the map's size, which must agree
  // with the items it wrote after it.
  template <class Mine, class Saved, class Same>
  static void sameMap(const Mine &mine, const Saved &saved, const char *what, Same same) {
    auto next = saved.begin();
    std::size_t items = 0;
    for (const auto &item : mine) {
      ++items;
      if (isEmptyHandle(item.second)) continue;
      if (next == saved.end() || !same(item, *next)) differ(what);
      ++next;
    }
    if (items != mine.size() || next != saved.end()) differ(what);
  }

  bool sameSerie(const SeriePtr &mine, const SavedSeriePtr &saved) {
    const Serie &a = *mine;
    const SavedSerie &b = *saved;
    if (a.path.string() != b.path || a.delta.value != b.delta.value ||
        a.shift.value != b.shift.value || a.firstBlock.value != b.firstBlock.value)
      return false;
    const auto bound = boundTo_.emplace(&a, &b);
    if (bound.second ? !readFor_.insert(&b).second : bound.first->second != &b)
      refuse("series shared otherwise than in the store");
    return true;
  }

  const SavedStore &s_;
  const Manager &m_;
  std::unordered_map<const Serie *, const SavedSerie *> boundTo_;
  std::unordered_set<const SavedSerie *> readFor_;
};

}  // namespace

void readStore(const char *data, std::size_t size, Manager &manager) {
  StoreReader<Manager>(data, size, manager).read();
}

void verifyStore(const char *data, std::size_t size, const Manager &manager) {
  SavedStore saved;
  StoreReader<SavedStore>(data, size, saved).read();
  ReadBack(saved, manager).compare();
}

std::set<std::int32_t> savedSeriesIds(const char *data, std::size_t size) {
  SavedStore saved;
  StoreReader<SavedStore>(data, size, saved).read();
  std::set<std::int32_t> ids;
  for (const auto &e : saved.kindSeries) ids.insert(e.first.id);
  for (const auto &e : saved.subKindSeries) ids.insert(e.first.id);
  return ids;
}

std::string differsFromSaved(const char *data, std::size_t size, const Manager &manager) {
  SavedStore saved;
  StoreReader<SavedStore>(data, size, saved).read();
  const Manager &m = manager;
  if (saved.delta.value != m.delta.value) return "its delta is not the saved store's";
  if (saved.lastKind.id > m.lastKind.id || saved.lastSubKind.id > m.lastSubKind.id)
    return "it issued fewer ids than the saved store";
  const auto text = [](const ShmString &s) { return std::string(s.data(), s.size()); };
  std::map<std::string, Kind> kinds;
  for (const auto &e : m.kindIds) kinds.emplace(text(e.first), e.second);
  for (const auto &e : saved.kindIds) {
    const auto mine = kinds.find(e.first);
    if (mine == kinds.end() || mine->second != e.second)
      return "a kind name of the saved store names no kind or another";
  }
  for (const auto &e : saved.subKindIds) {
    const auto names = m.subKindIds.find(e.first);
    if (names == m.subKindIds.end()) return "a kind of the saved store is missing";
    std::map<std::string, SubKind> subKinds;
    for (const auto &n : names->second) subKinds.emplace(text(n.first), n.second);
    for (const auto &n : e.second) {
      const auto mine = subKinds.find(n.first);
      if (mine == subKinds.end() || mine->second != n.second)
        return "a sub-kind name of the saved store names no sub-kind or another";
    }
  }
  for (const auto &e : saved.subKindKinds) {
    const auto mine = m.subKindKinds.find(e.first);
    if (mine == m.subKindKinds.end() || mine->second != e.second)
      return "a sub-kind of the saved store is missing or under another kind";
  }
  const auto sameSeries = [](const auto &mine, const auto &theirs) {
    for (const auto &e : theirs) {
      const auto found = mine.find(e.first);
      if (found == mine.end() || !found->second ||
          found->second->delta.value != e.second->delta.value ||
          found->second->shift.value != e.second->shift.value)
        return false;
    }
    return true;
  };
  if (!sameSeries(m.kindSeries, saved.kindSeries) ||
      !sameSeries(m.subKindSeries, saved.subKindSeries))
    return "a series of the saved store is missing or shifted otherwise";
  return {};
}

void readStore(std::istream &is, Manager &manager) {
  const std::string bytes{std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>()};
  if (is.bad()) refuse("unreadable");
  readStore(bytes.data(), bytes.size(), manager);
}

}  // namespace tarn

namespace boost {
namespace archive {
template class detail::archive_serializer_map<tarn::StoreOArchive>;
template class basic_binary_oprimitive<tarn::StoreOArchive, char, std::char_traits<char>>;
template class basic_binary_oarchive<tarn::StoreOArchive>;
template class binary_oarchive_impl<tarn::StoreOArchive, char, std::char_traits<char>>;
}  // namespace archive
}  // namespace boost
