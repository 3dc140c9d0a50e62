// The archives of "manager.ser" and of the block files, and how the store's
// types are written to and read from them.
//
// Both files are Boost.Serialization binary archives in the layout of library
// version 5 on a 32-bit build: a 35-byte header (size bytes 4, 4, 4, 8),
// 1-byte class versions and 4-byte collection counts and item versions. The
// Boost at hand writes a wider layout, so StoreOArchive writes the header
// itself and narrows those fields; StoreIArchive checks the header itself and
// lets Boost read the rest as it reads files of the library version found.
// Text never goes through std::string (whose length is a size_t here): it is
// always a 32-bit length and the bytes.
#pragma once

#include <array>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive_impl.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/version.hpp>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "store/Manager.h"
#include "store/Serie.h"
#include "store/Types.h"

namespace tarn {

constexpr std::size_t kArchiveHeaderSize = 35;
constexpr unsigned kArchiveLibraryVersion = 5;

// The header every file of the store starts with.
std::array<char, kArchiveHeaderSize> archiveHeader();
// Reads and checks a header; gives the library version the file was written
// with. Throws boost::archive::archive_exception for a signature other than
// "serialization::archive", a version above 5, size bytes other than
// 4, 4, 4, 8, a byte-order word other than 1, or a stream that ends early.
unsigned readArchiveHeader(std::istream &is);

class StoreOArchive
    : public boost::archive::binary_oarchive_impl<StoreOArchive, char, std::char_traits<char>> {
  using Base = boost::archive::binary_oarchive_impl<StoreOArchive, char, std::char_traits<char>>;

 public:
  // Writes the header at once.
  explicit StoreOArchive(std::ostream &os);

 protected:
  friend class boost::archive::detail::interface_oarchive<StoreOArchive>;
  friend class boost::archive::basic_binary_oarchive<StoreOArchive>;
  friend class boost::archive::basic_binary_oprimitive<StoreOArchive, char, std::char_traits<char>>;
  friend class boost::archive::save_access;

  template <class T>
  void save_override(const T &t) {
    Base::save_override(t);
  }
  void save_override(const boost::archive::version_type &t);
  void save_override(const boost::serialization::collection_size_type &t);
  void save_override(const boost::serialization::item_version_type &t);
};

// Reads with the widths of the library version found in the header.
class StoreIArchive : public boost::archive::binary_iarchive {
 public:
  explicit StoreIArchive(std::istream &is);
};

// The whole store, as "manager.ser" holds it. readStore leaves in the Manager
// what was read before an error and passes the error on; either way it drops
// empty series handles a damaged file may have put in the maps.
void writeStore(std::ostream &os, const Manager &manager);
void readStore(std::istream &is, Manager &manager);

// Text: an unsigned 32-bit length, then the characters up to the first NUL.
template <class Archive>
void saveShmString(Archive &ar, const ShmString &s, unsigned /*version*/) {
  const ShmString::size_type end = s.find('\0');
  const std::size_t n = end == ShmString::npos ? s.size() : end;
  if (n > UINT32_MAX) throw std::length_error("text too long for the archive");
  const std::uint32_t length = static_cast<std::uint32_t>(n);
  ar.save_binary(&length, sizeof length);
  if (n != 0) ar.save_binary(s.data(), n);
}

namespace detail {
// Reads the text in bounded pieces, so that a damaged length cannot take more
// memory than the file holds.
template <class Archive>
std::string loadText(Archive &ar) {
  std::uint32_t length = 0;
  ar.load_binary(&length, sizeof length);
  std::string text;
  constexpr std::uint32_t kPiece = 64 * 1024;
  while (length != 0) {
    const std::uint32_t n = length < kPiece ? length : kPiece;
    const std::size_t old = text.size();
    text.resize(old + n);
    ar.load_binary(&text[old], n);
    length -= n;
  }
  const std::string::size_type end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}
}  // namespace detail

template <class Archive>
void loadShmString(Archive &ar, ShmString &s, unsigned /*version*/) {
  const std::string text = detail::loadText(ar);
  s.assign(text.data(), text.size());
}

// The text is appended to an empty path, as every path of the store is built.
template <class Archive>
void loadShmPath(Archive &ar, ShmPath &p, unsigned /*version*/) {
  const std::string text = detail::loadText(ar);
  ShmPath loaded;
  loaded /= text.c_str();
  p = std::move(loaded);
}

namespace detail {

// The series one input archive has met. A series whose body is being read is
// pending: should reading fail, the archive forgets it and it is freed here.
// Every series read gets one owner, shared by all handles that name it.
struct SerieLoadState {
  std::set<Serie *> pending;
  std::map<const Serie *, SeriePtr> owners;
  SerieLoadState() = default;
  SerieLoadState(const SerieLoadState &) = delete;
  SerieLoadState &operator=(const SerieLoadState &) = delete;
  ~SerieLoadState() {
    for (Serie *s : pending) delete s;
  }
};

inline void *serieLoadKey() {
  static char key;
  return &key;
}

}  // namespace detail

template <class Archive>
void Serie::serialize(Archive &ar, unsigned /*version*/) {
  // Held blocks go to their files now; a series read holds none.
  recentBlocks.clear();
  blocks.clear();
  if constexpr (Archive::is_saving::value) {
    ar &path &delta &shift &firstBlock;
  } else {
    auto &state = ar.template get_helper<detail::SerieLoadState>(detail::serieLoadKey());
    state.pending.insert(this);
    // Nothing is kept unless the whole body is read, so a series abandoned
    // half-way owns no memory besides itself.
    ShmPath p;
    Time d, s, first;
    ar &p &d &s &first;
    const std::int64_t newSpan = blockSpan(d);
    path = std::move(p);
    delta = d;
    shift = s;
    firstBlock = first;
    span = newSpan;
  }
}

template <class Archive>
void Manager::serialize(Archive &ar, unsigned /*version*/) {
  ar &lastKind &lastSubKind &path &delta &kindIds &subKindIds &subKindSeries &kindSeries
      &subKindKinds &kindSubSeries &pendingTimes;
}

}  // namespace tarn

// Series handles are framed as Boost frames its own shared pointers: class
// version 1, never tracked themselves, the series behind them tracked.
BOOST_CLASS_VERSION(tarn::SeriePtr, 1)
BOOST_CLASS_TRACKING(tarn::SeriePtr, boost::serialization::track_never)

namespace boost {
namespace serialization {

template <class Archive>
void save(Archive &ar, const tarn::ShmString &s, unsigned version) {
  tarn::saveShmString(ar, s, version);
}
template <class Archive>
void load(Archive &ar, tarn::ShmString &s, unsigned version) {
  tarn::loadShmString(ar, s, version);
}
template <class Archive>
void serialize(Archive &ar, tarn::ShmString &s, unsigned version) {
  split_free(ar, s, version);
}

template <class Archive>
void save(Archive &ar, const tarn::ShmPath &p, unsigned version) {
  tarn::saveShmString(ar, p.native(), version);
}
template <class Archive>
void load(Archive &ar, tarn::ShmPath &p, unsigned version) {
  tarn::loadShmPath(ar, p, version);
}
template <class Archive>
void serialize(Archive &ar, tarn::ShmPath &p, unsigned version) {
  split_free(ar, p, version);
}

template <class Archive>
void save(Archive &ar, const tarn::SeriePtr &p, unsigned /*version*/) {
  const tarn::Serie *raw = p.get();
  ar << make_nvp("px", raw);
}
template <class Archive>
void load(Archive &ar, tarn::SeriePtr &p, unsigned /*version*/) {
  tarn::Serie *raw = nullptr;
  ar >> make_nvp("px", raw);
  if (raw == nullptr) {
    p.reset();
    return;
  }
  auto &state = ar.template get_helper<tarn::detail::SerieLoadState>(tarn::detail::serieLoadKey());
  const auto owner = state.owners.find(raw);
  if (owner != state.owners.end()) {
    p = owner->second;
    return;
  }
  // A series not read through this archive: the file names an object that
  // is not a series.
  if (state.pending.erase(raw) == 0)
    throw std::runtime_error("damaged store file: series reference to another object");
  // Should the count block fail, makeShmShared frees the series.
  tarn::SeriePtr made = tarn::makeShmShared(raw);
  state.owners.emplace(raw, made);
  p = std::move(made);
}
template <class Archive>
void serialize(Archive &ar, tarn::SeriePtr &p, unsigned version) {
  split_free(ar, p, version);
}

// Maps and vectors of the segment: a count, an item version (the element
// type's class version), then the elements. Reading empties the collection
// first and fills it element by element, so an error leaves the elements
// read before it.
template <class Archive, class K, class V>
void save(Archive &ar, const tarn::ShmMap<K, V> &m, unsigned /*version*/) {
  using Item = typename tarn::ShmMap<K, V>::value_type;
  const collection_size_type count(m.size());
  ar << make_nvp("count", count);
  const item_version_type itemVersion(version<Item>::value);
  ar << make_nvp("item_version", itemVersion);
  for (const Item &item : m) ar << make_nvp("item", item);
}
template <class Archive, class K, class V>
void load(Archive &ar, tarn::ShmMap<K, V> &m, unsigned /*version*/) {
  using Item = typename tarn::ShmMap<K, V>::value_type;
  m.clear();
  collection_size_type count;
  ar >> make_nvp("count", count);
  item_version_type itemVersion(0);
  if (library_version_type(3) < ar.get_library_version())
    ar >> make_nvp("item_version", itemVersion);
  for (std::size_t i = 0; i < count; ++i) {
    Item item{};
    ar >> make_nvp("item", item);
    m.insert(m.end(), std::move(item));
  }
}
template <class Archive, class K, class V>
void serialize(Archive &ar, tarn::ShmMap<K, V> &m, unsigned version) {
  split_free(ar, m, version);
}

template <class Archive, class T>
void save(Archive &ar, const tarn::ShmVector<T> &v, unsigned /*version*/) {
  const collection_size_type count(v.size());
  ar << make_nvp("count", count);
  const item_version_type itemVersion(version<T>::value);
  ar << make_nvp("item_version", itemVersion);
  for (const T &item : v) ar << make_nvp("item", item);
}
template <class Archive, class T>
void load(Archive &ar, tarn::ShmVector<T> &v, unsigned /*version*/) {
  v.clear();
  collection_size_type count;
  ar >> make_nvp("count", count);
  item_version_type itemVersion(0);
  if (library_version_type(3) < ar.get_library_version())
    ar >> make_nvp("item_version", itemVersion);
  for (std::size_t i = 0; i < count; ++i) {
    T item{};
    ar >> make_nvp("item", item);
    v.push_back(std::move(item));
  }
}
template <class Archive, class T>
void serialize(Archive &ar, tarn::ShmVector<T> &v, unsigned version) {
  split_free(ar, v, version);
}

}  // namespace serialization
}  // namespace boost
