#include "store/Archive.h"

#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_oarchive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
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

// Reads "manager.ser" into a Manager as Boost would read a sound file, and
// refuses what Boost would trust: every count, length and id is checked
// against the bytes left and the ids the file has given out before it is used.
class StoreReader {
 public:
  StoreReader(const char *data, std::size_t size, Manager &manager)
      : at_(data), end_(data + size), m_(manager) {
    libraryVersion_ = checkArchiveHeader(data, size);
    at_ += kArchiveHeaderSize;
  }

  void read() {
    object(kManagerType);
    m_.lastKind = kind();
    m_.lastSubKind = subKind();
    m_.path = path();
    const Time delta = time();
    std::int64_t span;
    if (delta.value <= 0 || __builtin_mul_overflow(delta.value, std::int64_t{kBlockSlots}, &span))
      refuse("store delta out of range");
    m_.delta = delta;

    readMap(kKindIdsType, kKindIdsItem, kLeastIdAndText, m_.kindIds, [&] {
      ShmString name = string();
      return std::make_pair(std::move(name), kindId());
    });
    readMap(kSubKindIdsType, kSubKindIdsItem, kLeastIdAndCollection, m_.subKindIds, [&] {
      const Kind k = kindId();
      SubKindNames names;
      readMap(kSubKindNamesType, kSubKindNamesItem, kLeastIdAndText, names, [&] {
        ShmString name = string();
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
      SerieVector v;
      const std::uint32_t n = collection(kSerieVectorType, kLeastHandle);
      for (std::uint32_t i = 0; i < n; ++i) {
        SeriePtr s = serie();
        if (s) v.push_back(std::move(s));
      }
      return std::make_pair(k, std::move(v));
    });
    readMap(kPendingTimesType, kPendingTimesItem, kLeastIdAndCollection, m_.pendingTimes, [&] {
      const Kind k = kindId();
      TimeVector v;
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
  static bool isEmptyHandle(const SeriePtr &p) { return !p; }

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
    if (k.id > m_.lastKind.id) refuse("kind id above the last issued");
    return k;
  }
  SubKind subKindId() {
    const SubKind s = subKind();
    if (s.id > m_.lastSubKind.id) refuse("sub-kind id above the last issued");
    return s;
  }
  Time time() {
    object(kTimeType);
    return Time(number<std::int64_t>());
  }
  ShmString string() {
    object(kStringType);
    const std::string t = text();
    return ShmString(t.data(), t.size());
  }
  // Appended to an empty path, as every path of the store is built.
  ShmPath path() {
    object(kPathType);
    const std::string t = text();
    ShmPath p;
    p /= t.c_str();
    return p;
  }

  SeriePtr serie() {
    object(kSeriePtrType);
    if (serieClassId_ < 0) serieClassId_ = classIds_++;
    const std::int16_t classId = number<std::int16_t>();
    if (classId == -1) return SeriePtr();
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
    const ShmPath p = path();
    const Time d = time(), shift = time(), first = time();
    if (d.value != m_.delta.value) refuse("series delta other than the store's");
    Serie *const made = new Serie(p, d, shift);
    made->firstBlock = first;
    // Should the count block fail, makeShmShared frees the series.
    series_.push_back(makeShmShared(made));
    return series_.back();
  }

  // Each series belongs to one kind or one sub-kind, and a sub-kind's series
  // is listed only under its own kind: otherwise one series would be written
  // through two ids, or folded into itself.
  void checkRelations() const {
    std::map<const Serie *, SubKind> subKindOf;
    for (const auto &e : m_.subKindSeries)
      if (!subKindOf.emplace(e.second.get(), e.first).second) refuse("one series filed twice");
    std::set<const Serie *> kindOwned;
    for (const auto &e : m_.kindSeries)
      if (subKindOf.count(e.second.get()) || !kindOwned.insert(e.second.get()).second)
        refuse("one series filed twice");
    std::set<const Serie *> listed;
    for (const auto &e : m_.kindSubSeries) {
      for (const SeriePtr &s : e.second) {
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
  Manager &m_;
  unsigned libraryVersion_ = 0;
  bool met_[kTypes] = {};
  int classIds_ = 0;
  int serieClassId_ = -1;
  bool serieInfoRead_ = false;
  // Series by object id; process memory, pointing into the segment.
  std::vector<SeriePtr> series_;
};

}  // namespace

void readStore(const char *data, std::size_t size, Manager &manager) {
  StoreReader(data, size, manager).read();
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
