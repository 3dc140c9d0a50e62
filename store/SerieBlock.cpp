#include "store/SerieBlock.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>

#include "platform/files.h"
#include "store/Report.h"
#include "store/StoreFile.h"

namespace tarn {

namespace {

std::atomic<std::uint64_t> g_reads{0}, g_writes{0};

// Where a block file's values start and how many it says it holds; false
// for a header that is refused or cut short. Files of older library versions
// have a shorter prefix.
bool readBlockHead(FileReader &file, std::size_t &headSize, std::size_t &at, std::uint32_t &count) {
  char head[kBlockPrefixSize];
  headSize = file.read(0, head, sizeof head);
  return readBlockFilePrefix(head, headSize, at, count);
}

// Fills the slots from a block file, its values read straight into them;
// false when the file could not be read whole (a refused header, or cut
// short), in which case the slots keep what reached them.
//
// A file with fewer than 32768 values fills the first slots; the others keep
// EMPTY_VALUE and the block still has 32768 slots, so it writes a complete
// file back. A file with more values grows the block to hold them all, but
// never beyond what the file really holds, whatever its count says.
bool readBlockFile(FileReader &file, SlotVector &values) {
  std::size_t headSize, at;
  std::uint32_t count;
  if (!readBlockHead(file, headSize, at, count)) return false;

  // Its size as opened, or what came, should it have grown since.
  const std::size_t size = std::max(file.size(), headSize);
  const std::size_t present = (size - at) / sizeof(double);
  const std::size_t first = std::min<std::size_t>(count, kBlockSlots);
  // A value cut by the end of the file keeps the bytes that came.
  const std::size_t firstBytes = std::min(first * sizeof(double), size - at);
  if (file.read(at, values.data(), firstBytes) != firstBytes) return false;
  const std::size_t more = std::min<std::size_t>(count, present);
  if (more > first) {
    values.resize(more, 0.0);
    const std::size_t moreBytes = (more - first) * sizeof(double);
    if (file.read(at + first * sizeof(double), values.data() + first, moreBytes) != moreBytes)
      return false;
  }
  return present >= count;
}

void writeBlockFile(const std::string &fileName, const SlotVector &values) {
  const auto prefix = blockFilePrefix(static_cast<std::uint32_t>(values.size()));
  const FilePart parts[2] = {{prefix.data(), prefix.size()},
                             {values.data(), values.size() * sizeof(double)}};
  const boost::filesystem::path file(fileName);
  replaceFile(file.parent_path().string(), file.filename().string(), parts, 2);
}

}  // namespace

SerieBlock::SerieBlock(const ShmPath &fileName) : fileName(fileName) {
  initValues(values);
  if (this->fileName.empty()) return;
  const boost::filesystem::path file = this->fileName.toBoost();
  bool whole;
  try {
    FileReader reader;
    if (!reader.open(file.string())) return;
    g_reads.fetch_add(1, std::memory_order_relaxed);
    whole = readBlockFile(reader, values);
  } catch (const std::bad_alloc &) {
    throw;  // no room: the operation fails whole, and runs again once blocks made room
  } catch (const std::exception &e) {
    // Not a file we may read (a link, a folder in its place), or one that
    // failed while being read: the block starts empty. A write replaces a
    // link with a real file and fails on a folder; the link's target is
    // never touched.
    report(std::string("cannot read block file: ") + e.what());
    initValues(values);
    return;
  }
  if (whole) return;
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

void SerieBlock::writeFile(const std::string &file) {
  if (!changed || file.empty()) return;
  writeBlockFile(file, values);
  g_writes.fetch_add(1, std::memory_order_relaxed);
  changed = false;
}

void SerieBlock::readFileSlots(const std::string &path, std::size_t first, std::size_t stride,
                               std::size_t n, double *out) {
  std::fill(out, out + n, EMPTY_VALUE);
  try {
    FileReader file;
    std::size_t headSize, at;
    std::uint32_t count;
    if (!file.open(path) || !readBlockHead(file, headSize, at, count)) return;
    g_reads.fetch_add(1, std::memory_order_relaxed);
    // A block holds at least kBlockSlots; a file that says more holds what it has.
    const std::size_t size = std::max(file.size(), headSize);
    const std::size_t present = std::min<std::size_t>(count, (size - at) / sizeof(double));
    if (first >= present) return;
    const std::size_t reach = std::min(n, (present - first + stride - 1) / stride);
    if (stride == 1) {
      file.read(at + first * sizeof(double), out, reach * sizeof(double));
      return;
    }
    for (std::size_t i = 0; i < reach; ++i)
      file.read(at + (first + i * stride) * sizeof(double), out + i, sizeof(double));
  } catch (const std::exception &e) {
    report(std::string("cannot read block file: ") + e.what());
    std::fill(out, out + n, EMPTY_VALUE);
  }
}

BlockFileCounts blockFileCounts() {
  return {g_reads.load(std::memory_order_relaxed), g_writes.load(std::memory_order_relaxed)};
}

}  // namespace tarn
