#include "store/SerieBlock.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cstring>

#include "platform/files.h"
#include "store/Archive.h"
#include "store/Report.h"

namespace tarn {

namespace {

// The 10 bytes between the header and the values: class information of the
// slot vector (tracking level 0, class version 0), the count, item version 0.
constexpr std::size_t kPrefixSize = kArchiveHeaderSize + 10;

std::atomic<std::uint64_t> g_reads{0}, g_writes{0};

// Fills the slots from the bytes of a block file; false when the file could
// not be read whole (a refused header, or cut short), in which case the slots
// keep what reached them.
//
// A file with fewer than 32768 values fills the first slots; the others keep
// EMPTY_VALUE and the block still has 32768 slots, so it writes a complete
// file back. A file with more values grows the block to hold them all, but
// never beyond what the file really holds, whatever its count says.
bool readBlockFile(const std::string &bytes, SlotVector &values) {
  unsigned version;
  try {
    version = checkArchiveHeader(bytes.data(), bytes.size());
  } catch (...) {
    return false;
  }
  // After the header: the tracking level (1 byte) and the class version (1
  // byte, 4 before version 3), the count, and from version 4 an item version.
  const std::size_t countAt = kArchiveHeaderSize + (version > 2 ? 2 : 5);
  const std::size_t at = countAt + 4 + (version > 3 ? 4 : 0);
  if (bytes.size() < at) return false;
  std::uint32_t count;
  std::memcpy(&count, bytes.data() + countAt, sizeof count);

  const std::size_t present = (bytes.size() - at) / sizeof(double);
  const std::size_t first = std::min<std::size_t>(count, kBlockSlots);
  // A value cut by the end of the file keeps the bytes that came.
  const std::size_t firstBytes = std::min(first * sizeof(double), bytes.size() - at);
  std::memcpy(values.data(), bytes.data() + at, firstBytes);
  if (present < count) {
    if (count > static_cast<std::uint32_t>(kBlockSlots) && present > first) {
      values.resize(present, 0.0);
      std::memcpy(values.data() + first, bytes.data() + at + first * sizeof(double),
                  (present - first) * sizeof(double));
    }
    return false;
  }
  if (count > static_cast<std::uint32_t>(kBlockSlots)) {
    values.resize(count, 0.0);
    std::memcpy(values.data() + first, bytes.data() + at + first * sizeof(double),
                (count - first) * sizeof(double));
  }
  return true;
}

void writeBlockFile(const ShmPath &fileName, const SlotVector &values) {
  char prefix[kPrefixSize] = {};
  const auto header = archiveHeader();
  std::memcpy(prefix, header.data(), header.size());
  const std::uint32_t count = static_cast<std::uint32_t>(values.size());
  std::memcpy(prefix + kArchiveHeaderSize + 2, &count, 4);
  const FilePart parts[2] = {{prefix, sizeof prefix},
                             {values.data(), values.size() * sizeof(double)}};
  const boost::filesystem::path file = fileName.toBoost();
  replaceFile(file.parent_path().string(), file.filename().string(), parts, 2);
}

}  // namespace

SerieBlock::SerieBlock(const ShmPath &fileName) : fileName(fileName) {
  initValues(values);
  if (this->fileName.empty()) return;
  const boost::filesystem::path file = this->fileName.toBoost();
  std::string bytes;
  try {
    if (!readWholeFile(file.string(), bytes)) return;
    g_reads.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception &e) {
    // Not a file we may read (a link, a folder in its place): the block
    // starts empty. A write replaces a link with a real file and fails on a
    // folder; the link's target is never touched.
    report(std::string("cannot read block file: ") + e.what());
    return;
  }
  if (readBlockFile(bytes, values)) return;
  // Whatever it is (perhaps a newer format), it is kept, never overwritten.
  changed = true;
  try {
    const std::string aside =
        moveAside(file.parent_path().string(), file.filename().string(), "damaged", "unreadable");
    report("block file " + file.string() + " could not be read whole; moved to " + aside);
  } catch (const std::exception &e) {
    report("block file " + file.string() + " could not be read whole, nor moved aside (" +
           e.what() + ")");
  }
}

SerieBlock::~SerieBlock() {}

void SerieBlock::initValues(SlotVector &slots) {
  slots.assign(kBlockSlots, EMPTY_VALUE);
}

void SerieBlock::writeFile() {
  if (!changed || fileName.empty()) return;
  writeBlockFile(fileName, values);
  g_writes.fetch_add(1, std::memory_order_relaxed);
  changed = false;
}

BlockFileCounts blockFileCounts() {
  return {g_reads.load(std::memory_order_relaxed), g_writes.load(std::memory_order_relaxed)};
}

}  // namespace tarn
