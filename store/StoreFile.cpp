#include "store/StoreFile.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "store/SerieBlock.h"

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

std::array<char, kBlockPrefixSize> blockFilePrefix(std::uint32_t count) {
  std::array<char, kBlockPrefixSize> prefix{};
  const auto header = archiveHeader();
  std::memcpy(prefix.data(), header.data(), header.size());
  std::memcpy(prefix.data() + kArchiveHeaderSize + 2, &count, 4);
  return prefix;
}

bool readBlockFilePrefix(const char *head, std::size_t size, std::size_t &valuesAt,
                         std::uint32_t &count) {
  // After the header: the tracking level (1 byte) and the class version (1
  // byte, 4 before version 3), the count, and from version 4 an item version.
  unsigned version;
  try {
    version = checkArchiveHeader(head, size);
  } catch (const StoreFileError &) {
    return false;
  }
  const std::size_t countAt = kArchiveHeaderSize + (version > 2 ? 2 : 5);
  valuesAt = countAt + 4 + (version > 3 ? 4 : 0);
  if (size < valuesAt) return false;
  std::memcpy(&count, head + countAt, sizeof count);
  return true;
}

namespace {

// An empty series handle is never written back as an item, and never read
// as one.
template <class T>
bool isEmptyHandle(const T &) {
  return false;
}
bool isEmptyHandle(StoreImage::Handle h) {
  return h == StoreImage::kNoSerie;
}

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

// The class version series handles are written with, which is also the item
// version of a list of them; every other type has 0.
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

// The class ids and class information a file has given out so far; writer
// and reader count them alike.
class Framing {
 public:
  // True the first time a type is met, which counts its class id.
  bool meet(Type type) {
    if (met_[type]) return false;
    met_[type] = true;
    ++classIds_;
    return true;
  }
  // The series' class id, counted at the first series pointer.
  int serieClassId() {
    if (serieClassId_ < 0) serieClassId_ = classIds_++;
    return serieClassId_;
  }
  // True the first time a series itself is met.
  bool meetSerie() {
    if (serieMet_) return false;
    serieMet_ = true;
    return true;
  }

 private:
  bool met_[kTypes] = {};
  int classIds_ = 0;
  int serieClassId_ = -1;
  bool serieMet_ = false;
};

class StoreWriter {
 public:
  explicit StoreWriter(const StoreImage &image) : s_(image) {
    const auto header = archiveHeader();
    out_.append(header.data(), header.size());
  }

  std::string write() {
    object(kManagerType);
    value(s_.lastKind);
    value(s_.lastSubKind);
    object(kPathType);
    text(s_.path);
    value(s_.delta);
    writeMap(kKindIdsType, kKindIdsItem, s_.kindIds);
    writeMap(kSubKindIdsType, kSubKindIdsItem, s_.subKindIds);
    writeMap(kSubKindSeriesType, kSubKindSeriesItem, s_.subKindSeries);
    writeMap(kKindSeriesType, kKindSeriesItem, s_.kindSeries);
    writeMap(kSubKindKindsType, kSubKindKindsItem, s_.subKindKinds);
    writeMap(kKindSubSeriesType, kKindSubSeriesItem, s_.kindSubSeries);
    writeMap(kPendingTimesType, kPendingTimesItem, s_.pendingTimes);
    return std::move(out_);
  }

 private:
  template <class T>
  void number(T v) {
    out_.append(reinterpret_cast<const char *>(&v), sizeof v);
  }
  void classInfo(bool tracked, unsigned version) {
    number(static_cast<std::uint8_t>(tracked ? 1 : 0));
    number(static_cast<std::uint8_t>(version));
  }
  void object(Type type) {
    if (framing_.meet(type)) classInfo(false, type == kSeriePtrType ? kSeriePtrVersion : 0);
  }
  void collection(Type type, std::size_t count, std::uint32_t itemVersion) {
    object(type);
    if (count > UINT32_MAX) throw std::length_error("collection too large for the archive");
    number(static_cast<std::uint32_t>(count));
    number(itemVersion);
  }
  // Maps: the count, item version 0 (that of a pair), then the pairs, each
  // its key and its value.
  template <class List>
  void writeMap(Type type, Type itemType, const List &list) {
    collection(type, list.count, 0);
    for (const auto &item : list.items) {
      object(itemType);
      value(item.first);
      value(item.second);
    }
  }
  void value(const StoreImage::SubKindNames &names) {
    writeMap(kSubKindNamesType, kSubKindNamesItem, names);
  }
  void value(const StoreImage::List<StoreImage::Handle> &handles) {
    collection(kSerieVectorType, handles.count, kSeriePtrVersion);
    for (const StoreImage::Handle h : handles.items) value(h);
  }
  void value(const StoreImage::List<Time> &times) {
    collection(kTimeVectorType, times.count, 0);
    for (const Time &t : times.items) value(t);
  }
  // Up to the first NUL.
  void text(const std::string &t) {
    const std::size_t n = std::min(t.find('\0'), t.size());
    if (n > UINT32_MAX) throw std::length_error("text too long for the archive");
    number(static_cast<std::uint32_t>(n));
    out_.append(t.data(), n);
  }
  void value(const std::string &name) {
    object(kStringType);
    text(name);
  }
  void value(Kind k) {
    object(kKindType);
    number(k.id);
  }
  void value(SubKind s) {
    object(kSubKindType);
    number(s.id);
  }
  void value(Time t) {
    object(kTimeType);
    number(t.value);
  }
  // A handle: the class id (-1 when empty), the series' class information
  // before the first, its object id, and the series where it is first named.
  void value(StoreImage::Handle h) {
    object(kSeriePtrType);
    const int classId = framing_.serieClassId();
    if (h == StoreImage::kNoSerie) {
      number(std::int16_t{-1});
      return;
    }
    number(static_cast<std::int16_t>(classId));
    if (framing_.meetSerie()) classInfo(true, 0);
    number(static_cast<std::uint32_t>(h));
    if (h < written_) return;
    if (h != written_) throw std::logic_error("a series named before the ones before it");
    ++written_;
    const StoreImage::Serie &s = s_.series.at(static_cast<std::size_t>(h));
    object(kPathType);
    text(s.path);
    value(s.delta);
    value(s.shift);
    value(s.firstBlock);
  }

  const StoreImage &s_;
  std::string out_;
  Framing framing_;
  StoreImage::Handle written_ = 0;
};

// Reads "manager.ser" as Boost would read a sound file, and refuses what Boost
// would trust: every count, length and id is checked against the bytes left
// and the ids the file has given out before it is used.
class StoreReader {
 public:
  StoreReader(const char *data, std::size_t size, StoreImage &image)
      : at_(data), end_(data + size), s_(image) {
    libraryVersion_ = checkArchiveHeader(data, size);
    at_ += kArchiveHeaderSize;
  }

  void read() {
    object(kManagerType);
    s_.lastKind = kind();
    field();
    s_.lastSubKind = subKind();
    field();
    // Kinds and sub-kinds share the series folders by id: counters out of
    // their ranges would issue a sub-kind a kind's id.
    if (s_.lastKind.id < kKindIdBase || s_.lastKind.id > kSubKindIdBase ||
        s_.lastSubKind.id < kSubKindIdBase)
      refuse("id counters out of range");
    s_.path = pathText();
    field();
    const Time delta = time();
    std::int64_t span;
    if (delta.value <= 0 || __builtin_mul_overflow(delta.value, std::int64_t{kBlockSlots}, &span))
      refuse("store delta out of range");
    s_.delta = delta;
    field();

    mapField(kKindIdsType, kKindIdsItem, kLeastIdAndText, s_.kindIds);
    mapField(kSubKindIdsType, kSubKindIdsItem, kLeastIdAndCollection, s_.subKindIds);
    mapField(kSubKindSeriesType, kSubKindSeriesItem, kLeastIdAndHandle, s_.subKindSeries);
    mapField(kKindSeriesType, kKindSeriesItem, kLeastIdAndHandle, s_.kindSeries);
    mapField(kSubKindKindsType, kSubKindKindsItem, kLeastTwoIds, s_.subKindKinds);
    mapField(kKindSubSeriesType, kKindSubSeriesItem, kLeastIdAndCollection, s_.kindSubSeries);
    mapField(kPendingTimesType, kPendingTimesItem, kLeastIdAndCollection, s_.pendingTimes);

    if (at_ != end_) refuse("bytes after the last field");
    checkRelations();
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
  void field() { ++s_.fieldsRead; }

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
    if (framing_.meet(type)) classInfo(false, type == kSeriePtrType ? kSeriePtrVersion : 0);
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
  template <class List>
  void mapField(Type type, Type itemType, std::size_t leastItemBytes, List &list) {
    readMap(type, itemType, leastItemBytes, list);
    field();
  }
  template <class List>
  void readMap(Type type, Type itemType, std::size_t leastItemBytes, List &list) {
    const std::uint32_t n = collection(type, leastItemBytes);
    for (std::uint32_t i = 0; i < n; ++i) {
      object(itemType);
      typename decltype(list.items)::value_type item;
      read(item.first);
      read(item.second);
      if (!list.items.empty() && !(list.items.back().first < item.first))
        refuse("map keys out of order");
      if (isEmptyHandle(item.second)) continue;
      list.add(std::move(item));
    }
  }
  void read(std::string &name) { name = string(); }
  void read(Kind &k) { k = kindId(); }
  void read(SubKind &s) { s = subKindId(); }
  void read(StoreImage::Handle &h) { h = serie(); }
  void read(StoreImage::SubKindNames &names) {
    readMap(kSubKindNamesType, kSubKindNamesItem, kLeastIdAndText, names);
  }
  void read(StoreImage::List<StoreImage::Handle> &handles) {
    const std::uint32_t n = collection(kSerieVectorType, kLeastHandle);
    for (std::uint32_t i = 0; i < n; ++i) {
      const StoreImage::Handle h = serie();
      if (h != StoreImage::kNoSerie) handles.add(h);
    }
  }
  void read(StoreImage::List<Time> &times) {
    const std::uint32_t n = collection(kTimeVectorType, kLeastTime);
    times.items.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) times.add(time());
  }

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
    if (k.id > s_.lastKind.id) refuse("kind id above the last issued");
    return k;
  }
  SubKind subKindId() {
    const SubKind s = subKind();
    if (s.id <= kSubKindIdBase) refuse("sub-kind id out of range");
    if (s.id > s_.lastSubKind.id) refuse("sub-kind id above the last issued");
    return s;
  }
  Time time() {
    object(kTimeType);
    return Time(number<std::int64_t>());
  }
  std::string string() {
    object(kStringType);
    return text();
  }
  std::string pathText() {
    object(kPathType);
    return text();
  }

  StoreImage::Handle serie() {
    object(kSeriePtrType);
    const int serieClassId = framing_.serieClassId();
    const std::int16_t classId = number<std::int16_t>();
    if (classId == -1) return StoreImage::kNoSerie;
    if (classId != serieClassId) refuse("series pointer of an unknown class");
    if (framing_.meetSerie()) classInfo(true, 0);
    const std::uint32_t id = number<std::uint32_t>();
    if (id < s_.series.size()) return static_cast<StoreImage::Handle>(id);
    if (id > s_.series.size()) refuse("series reference to an unknown object");

    // Every series shares the store's slot width: folding reads a kind and
    // its sub-kinds slot for slot.
    StoreImage::Serie made;
    made.path = pathText();
    made.delta = time();
    made.shift = time();
    made.firstBlock = time();
    if (made.delta.value != s_.delta.value) refuse("series delta other than the store's");
    s_.series.push_back(std::move(made));
    return static_cast<StoreImage::Handle>(id);
  }

  // Each series belongs to one kind or one sub-kind, and a sub-kind's series
  // is listed only under its own kind: otherwise one series would be written
  // through two ids, or folded into itself.
  void checkRelations() const {
    std::unordered_map<StoreImage::Handle, SubKind> subKindOf;
    for (const auto &e : s_.subKindSeries.items)
      if (!subKindOf.emplace(e.second, e.first).second) refuse("one series filed twice");
    std::unordered_set<StoreImage::Handle> kindOwned;
    for (const auto &e : s_.kindSeries.items)
      if (subKindOf.count(e.second) || !kindOwned.insert(e.second).second)
        refuse("one series filed twice");
    std::map<SubKind, Kind> kindOf(s_.subKindKinds.items.begin(), s_.subKindKinds.items.end());
    std::unordered_set<StoreImage::Handle> listed;
    for (const auto &e : s_.kindSubSeries.items) {
      for (const StoreImage::Handle h : e.second.items) {
        if (kindOwned.count(h) || !listed.insert(h).second) refuse("one series filed twice");
        const auto sub = subKindOf.find(h);
        if (sub == subKindOf.end()) continue;
        const auto owner = kindOf.find(sub->second);
        if (owner != kindOf.end() && owner->second != e.first)
          refuse("sub-kind series listed under another kind");
      }
    }
  }

  const char *at_;
  const char *const end_;
  StoreImage &s_;
  unsigned libraryVersion_ = 0;
  Framing framing_;
};

// What the bytes give back, compared with the image they were written from.
// Empty handles are written but never read back, so those of `mine` are
// passed over; each series read must stand for one series of `mine`, shared
// by the same handles.
class ReadBack {
 public:
  ReadBack(const StoreImage &mine, const StoreImage &saved) : m_(mine), s_(saved) {}

  void compare() {
    if (s_.lastKind != m_.lastKind || s_.lastSubKind != m_.lastSubKind)
      refuse("id counters differ from the store's");
    if (s_.path != m_.path) refuse("the path differs from the store's");
    if (s_.delta.value != m_.delta.value) refuse("the delta differs from the store's");
    const auto same = [](const auto &mine, const auto &saved) { return mine == saved; };
    sameMap(m_.kindIds, s_.kindIds, "kind names", same);
    sameMap(m_.subKindIds, s_.subKindIds, "sub-kind names",
            [same](const auto &mine, const auto &saved) {
              if (mine.first != saved.first) return false;
              sameMap(mine.second, saved.second, "sub-kind names", same);
              return true;
            });
    const auto sameSeries = [this](const auto &mine, const auto &saved) {
      return mine.first == saved.first && sameSerie(mine.second, saved.second);
    };
    sameMap(m_.subKindSeries, s_.subKindSeries, "sub-kind series", sameSeries);
    sameMap(m_.kindSeries, s_.kindSeries, "kind series", sameSeries);
    sameMap(m_.subKindKinds, s_.subKindKinds, "sub-kinds' kinds", same);
    sameMap(m_.kindSubSeries, s_.kindSubSeries, "kinds' sub-kind series",
            [this](const auto &mine, const auto &saved) {
              if (mine.first != saved.first) return false;
              auto next = saved.second.items.begin();
              for (const StoreImage::Handle h : mine.second.items) {
                if (h == StoreImage::kNoSerie) continue;
                if (next == saved.second.items.end() || !sameSerie(h, *next)) return false;
                ++next;
              }
              return next == saved.second.items.end();
            });
    sameMap(m_.pendingTimes, s_.pendingTimes, "pending times",
            [](const auto &mine, const auto &saved) {
              const auto &a = mine.second.items, &b = saved.second.items;
              return mine.first == saved.first &&
                     std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                [](const Time &x, const Time &y) { return x.value == y.value; });
            });
  }

 private:
  [[noreturn]] static void differ(const char *what) {
    refuse(std::string(what) + " differ from the store's");
  }

  // Item by item. The count written must agree with the items written after
  // it.
  template <class List, class Same>
  static void sameMap(const List &mine, const List &saved, const char *what, Same same) {
    auto next = saved.items.begin();
    for (const auto &item : mine.items) {
      if (isEmptyHandle(item.second)) continue;
      if (next == saved.items.end() || !same(item, *next)) differ(what);
      ++next;
    }
    if (mine.items.size() != mine.count || next != saved.items.end()) differ(what);
  }

  bool sameSerie(StoreImage::Handle mine, StoreImage::Handle saved) {
    const StoreImage::Serie &a = m_.series.at(static_cast<std::size_t>(mine));
    const StoreImage::Serie &b = s_.series.at(static_cast<std::size_t>(saved));
    if (a.path != b.path || a.delta.value != b.delta.value || a.shift.value != b.shift.value ||
        a.firstBlock.value != b.firstBlock.value)
      return false;
    const auto bound = boundTo_.emplace(mine, saved);
    if (bound.second ? !readFor_.insert(saved).second : bound.first->second != saved)
      refuse("series shared otherwise than in the store");
    return true;
  }

  const StoreImage &m_;
  const StoreImage &s_;
  std::unordered_map<StoreImage::Handle, StoreImage::Handle> boundTo_;
  std::unordered_set<StoreImage::Handle> readFor_;
};

// Keys to values of a list of pairs, as a map; the first of equal keys wins.
template <class List>
auto byKey(const List &list) {
  using Item = typename decltype(list.items)::value_type;
  return std::map<typename Item::first_type, typename Item::second_type>(list.items.begin(),
                                                                         list.items.end());
}

// Whether every pair of `theirs` is one of `mine` too.
template <class List>
bool holdsAll(const List &mine, const List &theirs) {
  const auto byMine = byKey(mine);
  for (const auto &e : theirs.items) {
    const auto found = byMine.find(e.first);
    if (found == byMine.end() || found->second != e.second) return false;
  }
  return true;
}

}  // namespace

std::string writeStoreImage(const StoreImage &image) {
  return StoreWriter(image).write();
}

void readStoreImage(const char *data, std::size_t size, StoreImage &image) {
  StoreReader(data, size, image).read();
}

void compareReadBack(const StoreImage &mine, const StoreImage &saved) {
  ReadBack(mine, saved).compare();
}

std::string differsFromSaved(const StoreImage &mine, const StoreImage &saved) {
  if (saved.delta.value != mine.delta.value) return "its delta is not the saved store's";
  if (saved.lastKind.id > mine.lastKind.id || saved.lastSubKind.id > mine.lastSubKind.id)
    return "it issued fewer ids than the saved store";
  if (!holdsAll(mine.kindIds, saved.kindIds))
    return "a kind name of the saved store names no kind or another";
  const auto names = byKey(mine.subKindIds);
  for (const auto &e : saved.subKindIds.items) {
    const auto found = names.find(e.first);
    if (found == names.end()) return "a kind of the saved store is missing";
    if (!holdsAll(found->second, e.second))
      return "a sub-kind name of the saved store names no sub-kind or another";
  }
  if (!holdsAll(mine.subKindKinds, saved.subKindKinds))
    return "a sub-kind of the saved store is missing or under another kind";
  const auto sameSeries = [&](const auto &mineList, const auto &theirs) {
    const auto handles = byKey(mineList);
    for (const auto &e : theirs.items) {
      const auto found = handles.find(e.first);
      if (found == handles.end() || found->second == StoreImage::kNoSerie) return false;
      const StoreImage::Serie &a = mine.series.at(static_cast<std::size_t>(found->second));
      const StoreImage::Serie &b = saved.series.at(static_cast<std::size_t>(e.second));
      if (a.delta.value != b.delta.value || a.shift.value != b.shift.value) return false;
    }
    return true;
  };
  if (!sameSeries(mine.kindSeries, saved.kindSeries) ||
      !sameSeries(mine.subKindSeries, saved.subKindSeries))
    return "a series of the saved store is missing or shifted otherwise";
  return {};
}

}  // namespace tarn
