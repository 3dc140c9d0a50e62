#include "store/Archive.h"

#include <algorithm>
#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_oarchive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>
#include <boost/serialization/library_version_type.hpp>
#include <cstring>

namespace tarn {

namespace {

constexpr char kSignature[] = "serialization::archive";
constexpr std::uint32_t kSignatureLength = sizeof kSignature - 1;
// int, long, float and double as the files were first written.
constexpr unsigned char kSizes[4] = {4, 4, 4, 8};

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

unsigned readArchiveHeader(std::istream &is) {
  using boost::archive::archive_exception;
  std::array<char, kArchiveHeaderSize> h;
  if (!is.read(h.data(), h.size())) throw archive_exception(archive_exception::input_stream_error);
  std::uint32_t length;
  std::memcpy(&length, h.data(), 4);
  if (length != kSignatureLength || std::memcmp(h.data() + 4, kSignature, kSignatureLength) != 0)
    throw archive_exception(archive_exception::invalid_signature);
  const unsigned version = static_cast<unsigned char>(h[26]);
  if (version > kArchiveLibraryVersion)
    throw archive_exception(archive_exception::unsupported_version);
  if (std::memcmp(h.data() + 27, kSizes, 4) != 0)
    throw archive_exception(archive_exception::incompatible_native_format, "size");
  std::int32_t byteOrder;
  std::memcpy(&byteOrder, h.data() + 31, 4);
  if (byteOrder != 1)
    throw archive_exception(archive_exception::incompatible_native_format, "endian setting");
  return version;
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

StoreIArchive::StoreIArchive(std::istream &is)
    : boost::archive::binary_iarchive(is, boost::archive::no_header | boost::archive::no_codecvt) {
  set_library_version(boost::serialization::library_version_type(readArchiveHeader(is)));
}

void writeStore(std::ostream &os, const Manager &manager) {
  StoreOArchive ar(os);
  ar << manager;
}

namespace {

// A damaged file can leave empty series handles in the maps, which no
// operation expects; they go.
void dropEmptySeries(Manager &m) {
  for (auto it = m.subKindSeries.begin(); it != m.subKindSeries.end();)
    it = it->second ? std::next(it) : m.subKindSeries.erase(it);
  for (auto it = m.kindSeries.begin(); it != m.kindSeries.end();)
    it = it->second ? std::next(it) : m.kindSeries.erase(it);
  for (auto &entry : m.kindSubSeries) {
    SerieVector &v = entry.second;
    v.erase(std::remove_if(v.begin(), v.end(), [](const SeriePtr &p) { return !p; }), v.end());
  }
}

}  // namespace

void readStore(std::istream &is, Manager &manager) {
  try {
    StoreIArchive ar(is);
    ar >> manager;
  } catch (...) {
    dropEmptySeries(manager);
    throw;
  }
  dropEmptySeries(manager);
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
