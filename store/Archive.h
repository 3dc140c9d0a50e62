// The archives of "manager.ser" and of the block files, and how the store's
// types are written to and read from them.
//
// Both files are Boost.Serialization binary archives in the layout of library
// version 5 on a 32-bit build: a 35-byte header (size bytes 4, 4, 4, 8),
// 1-byte class versions and 4-byte collection counts and item versions. The
// Boost at hand writes a wider layout, so StoreOArchive writes the header
// itself and narrows those fields. Text never goes through std::string (whose
// length is a size_t here): it is always a 32-bit length and the bytes.
//
// "manager.ser" is not read through Boost: its pointer loading trusts class
// and object ids from the file and faults on damaged ones. readStore reads
// the fixed layout itself, as Boost would read a sound file of library
// version 0 to 5, and checks every count, length, class id and object id
// against the file before use.
#pragma once

#include <array>
#include <boost/archive/binary_oarchive_impl.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/version.hpp>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "store/Manager.h"
#include "store/Serie.h"
#include "store/Types.h"

namespace tarn {

constexpr std::size_t kArchiveHeaderSize = 35;
constexpr unsigned kArchiveLibraryVersion = 5;

// A store file that cannot be read whole: a refused header, a version newer
// than known, cut short, damaged, or followed by bytes of no field. what() is
// a short reason, such as "cut short" or "unsupported archive version 6".
class StoreFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The header every file of the store starts with.
std::array<char, kArchiveHeaderSize> archiveHeader();
// Checks the header at the start of a file's bytes; gives the library version
// the file was written with. Throws StoreFileError for an empty or shorter
// file, a signature other than "serialization::archive", a version above 5,
// size bytes other than 4, 4, 4, 8 or a byte-order word other than 1.
unsigned checkArchiveHeader(const char *data, std::size_t size);
// The same over the next 35 bytes of a stream, which it consumes.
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

// The whole store, as "manager.ser" holds it. readStore fills the Manager
// field by field, each map emptied first and filled element by element; on
// StoreFileError the fields read before the fault keep what was read, and the
// Manager is fit only to be discarded. A file's bytes are checked whole
// before the reader returns: the layout, no bytes after the last field, and
// the relations of the maps (one series per kind or sub-kind, ids not above
// the counters, every series of the store's delta). Handles the file leaves
// empty are dropped.
void writeStore(std::ostream &os, const Manager &manager);
void readStore(std::istream &is, Manager &manager);
void readStore(const char *data, std::size_t size, Manager &manager);
// Reads a file's bytes as readStore does, but into process memory, and
// compares what they give back with the Manager: the counters, the path,
// every map item by item, every series and which handles share one (empty
// handles, never read back, aside). Throws StoreFileError when readStore
// would refuse the bytes or they would give back another store. Changes
// nothing, in the segment or elsewhere.
void verifyStore(const char *data, std::size_t size, const Manager &manager);
// What a Manager that processes which all went away left, sound by
// checkInvariants, has otherwise than the file it was saved to before: every
// registration the bytes hold (names and their ids, each sub-kind's kind,
// each series' delta and shift), which nothing changes once made, must be the
// Manager's too; it may hold more. Empty when it agrees. Throws
// StoreFileError when readStore would refuse the bytes. Changes nothing.
std::string differsFromSaved(const char *data, std::size_t size, const Manager &manager);
// The ids of the series the bytes name. Throws StoreFileError when readStore
// would refuse them.
std::set<std::int32_t> savedSeriesIds(const char *data, std::size_t size);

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

// Written only: readStore reads series itself.
template <class Archive>
void Serie::serialize(Archive &ar, unsigned /*version*/) {
  static_assert(Archive::is_saving::value, "series are read by readStore");
  // Held blocks stay: the caller writes them to their files.
  ar &path &delta &shift &firstBlock;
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

// Only the saving half: split_free never asks for a load.
namespace boost {
namespace serialization {

template <class Archive>
void save(Archive &ar, const tarn::ShmString &s, unsigned version) {
  tarn::saveShmString(ar, s, version);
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
void serialize(Archive &ar, tarn::ShmPath &p, unsigned version) {
  split_free(ar, p, version);
}

template <class Archive>
void save(Archive &ar, const tarn::SeriePtr &p, unsigned /*version*/) {
  const tarn::Serie *raw = p.get();
  ar << make_nvp("px", raw);
}
template <class Archive>
void serialize(Archive &ar, tarn::SeriePtr &p, unsigned version) {
  split_free(ar, p, version);
}

// Maps and vectors of the segment: a count, an item version (the element
// type's class version), then the elements.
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
void serialize(Archive &ar, tarn::ShmVector<T> &v, unsigned version) {
  split_free(ar, v, version);
}

}  // namespace serialization
}  // namespace boost
