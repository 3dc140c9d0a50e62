#include "store/SerieBlock.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <fstream>

#include "store/Archive.h"

namespace tarn {

namespace {

// The 10 bytes between the header and the values: class information of the
// slot vector (tracking level 0, class version 0), the count, item version 0.
constexpr std::size_t kPrefixSize = kArchiveHeaderSize + 10;

bool readExactly(std::istream &in, void *p, std::size_t n) {
  return static_cast<bool>(in.read(static_cast<char *>(p), static_cast<std::streamsize>(n)));
}

// Fills the slots from a block file. Fails by throwing or by returning early;
// either way the slots keep what reached them.
//
// A file with fewer than 32768 values fills the first slots; the others keep
// EMPTY_VALUE and the block still has 32768 slots, so it writes a complete
// file back. A file with more values grows the block to hold them all, but
// never beyond what the file really holds, whatever its count says.
void readBlockFile(const std::string &name, SlotVector &values) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) return;

  const unsigned version = readArchiveHeader(in);
  // Tracking level (1 byte) and class version: 1 byte, 4 before version 3.
  char classInfo[5];
  if (!readExactly(in, classInfo, version > 2 ? 2 : 5)) return;
  std::uint32_t count;
  if (!readExactly(in, &count, 4)) return;
  if (version > 3) {
    std::uint32_t itemVersion;
    if (!readExactly(in, &itemVersion, 4)) return;
  }

  const std::size_t first = std::min<std::size_t>(count, kBlockSlots);
  // A value cut by the end of the file keeps the bytes that came.
  if (!readExactly(in, values.data(), first * sizeof(double))) return;
  if (count <= static_cast<std::uint32_t>(kBlockSlots)) return;

  const std::streamoff left = size - in.tellg();
  const std::size_t present = static_cast<std::size_t>((left + 7) / 8);
  const std::size_t extra = std::min<std::size_t>(count - first, present);
  if (extra == 0) return;
  values.resize(first + extra, 0.0);
  in.read(reinterpret_cast<char *>(values.data() + first),
          static_cast<std::streamsize>(extra * sizeof(double)));
}

void writeBlockFile(const std::string &name, const SlotVector &values) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (!out) return;
  char prefix[kPrefixSize] = {};
  const auto header = archiveHeader();
  std::memcpy(prefix, header.data(), header.size());
  const std::uint32_t count = static_cast<std::uint32_t>(values.size());
  std::memcpy(prefix + kArchiveHeaderSize + 2, &count, 4);
  out.write(prefix, sizeof prefix);
  out.write(reinterpret_cast<const char *>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
}

}  // namespace

SerieBlock::SerieBlock(const ShmPath &fileName) : fileName(fileName) {
  initValues(values);
  if (this->fileName.empty()) return;
  const boost::filesystem::path file = this->fileName.toBoost();
  const boost::filesystem::path folder = file.parent_path();
  // Failing to make the folder fails the block: its values could never be kept.
  if (!folder.empty() && !boost::filesystem::exists(folder))
    boost::filesystem::create_directories(folder);
  try {
    readBlockFile(file.string(), values);
  } catch (...) {
    // A missing, unreadable or damaged file leaves what reached the slots.
  }
}

SerieBlock::~SerieBlock() {
  if (fileName.empty()) return;
  try {
    writeBlockFile(fileName.string(), values);
  } catch (...) {
    // The values do not reach the disk; nothing can be reported from here.
  }
}

void SerieBlock::initValues(SlotVector &slots) {
  slots.assign(kBlockSlots, EMPTY_VALUE);
}

}  // namespace tarn
