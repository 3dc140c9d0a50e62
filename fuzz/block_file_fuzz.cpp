// A block file as a disk may hold it: read by a block, whose slots are then
// written back and read again. Whatever the file, the block has at least its
// 32768 slots, what it writes reads back bit for bit, and the segment heap is
// as before once the blocks go.
#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "fuzz/FuzzSegment.h"
#include "store/Report.h"
#include "store/SerieBlock.h"

namespace {

using namespace tarn;

void fail(const char *what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

bool sameSlots(const SlotVector &a, const SlotVector &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::attachSegment("block-file");
  // Damaged files are reported as they are moved aside; thousands of lines
  // would only slow the search.
  setReportSinkForTesting([](const char *) {});
  const boost::filesystem::path folder = boost::filesystem::path(fuzz::scratchFolder()) / "series";
  boost::filesystem::create_directories(folder);
  const std::string file = (folder / "1970_01_01_00_00_00.ser").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  {
    const fuzz::HeapUnchanged heap;
    SerieBlock *const block = new SerieBlock(ShmPath(file.c_str()));
    if (block->values.size() < static_cast<std::size_t>(kBlockSlots))
      fail("fewer slots than a block");
    block->changed = true;
    bool written = true;
    try {
      block->writeFile(block->fileName.string());
    } catch (const std::exception &) {
      written = false;  // the disk refused: nothing to read back
    }
    if (written) {
      SerieBlock *const again = new SerieBlock(ShmPath(file.c_str()));
      if (!sameSlots(block->values, again->values)) fail("the slots written read back otherwise");
      delete again;
    }
    delete block;
  }
  // Files moved aside would pile up.
  boost::system::error_code ec;
  boost::filesystem::remove_all(folder, ec);
  return 0;
}
