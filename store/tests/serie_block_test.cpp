// Blocks and their files, byte for byte.
#include <limits>
#include <vector>

#include "SeriesTestSupport.h"
#include "store/Serie.h"

namespace tarn {
namespace {

using test::bitsOf;
using test::Bytes;
using test::readFile;
using test::RefusedHeader;
using test::refusedHeaders;
using test::TempFolder;
using test::writeFile;

class BlockTest : public test::LockedSegmentTest {
 protected:
  SerieBlockPtr make(const boost::filesystem::path &file) {
    return makeShmShared(new SerieBlock(ShmPath(file.string().c_str())));
  }
  static bool allEmpty(const SerieBlock &b, std::size_t from = 0) {
    for (std::size_t i = from; i < b.values.size(); ++i)
      if (bitsOf(b.values[i]) != bitsOf(EMPTY_VALUE)) return false;
    return true;
  }
  // A block file holding values 0.5, 1.5, ... under the header given.
  static std::string blockFile(Bytes header, std::uint32_t count, std::size_t present) {
    header.info(0, 0).u32(count).u32(0);
    for (std::size_t i = 0; i < present; ++i) header.f64(static_cast<double>(i) + 0.5);
    return header.data;
  }

  TempFolder dir{"tarn-store"};
};

TEST_F(BlockTest, WritesTheArchiveOfItsSlots) {
  const auto file = dir / "a/b/2009_12_31_01_36_00.ser";
  {
    SerieBlockPtr b = make(file);
    EXPECT_FALSE(boost::filesystem::exists(dir / "a"));  // made only when written
    ASSERT_EQ(b->values.size(), 32768u);
    EXPECT_TRUE(allEmpty(*b));
    b->writeFile(b->fileName.string());  // unchanged: nothing to write
    EXPECT_FALSE(boost::filesystem::exists(file));
    b->values[0] = 1.5;
    b->values[32767] = -2.0;
    b->changed = true;
    b->writeFile(b->fileName.string());
    EXPECT_FALSE(b->changed);
  }
  const std::string bytes = readFile(file);
  ASSERT_EQ(bytes.size(), 262189u);
  const std::string prefix = Bytes().header().info(0, 0).u32(32768).u32(0).data;
  ASSERT_EQ(prefix.size(), 45u);
  EXPECT_EQ(bytes.substr(0, 45), prefix);
  EXPECT_EQ(bytes.substr(45, 8), Bytes().f64(1.5).data);
  EXPECT_EQ(bytes.substr(53, 8), Bytes().f64(EMPTY_VALUE).data);
  EXPECT_EQ(bytes.substr(262181), Bytes().f64(-2.0).data);
}

TEST_F(BlockTest, ComesBackBitForBit) {
  const auto file = dir / "x.ser";
  const double values[] = {0.0,
                           -0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           1e-310,
                           EMPTY_VALUE};
  {
    SerieBlockPtr b = make(file);
    for (std::size_t i = 0; i < std::size(values); ++i) b->values[100 + i] = values[i];
    b->changed = true;
    b->writeFile(b->fileName.string());
  }
  SerieBlockPtr b = make(file);
  for (std::size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(bitsOf(b->values[100 + i]), bitsOf(values[i])) << i;
  EXPECT_TRUE(allEmpty(*b, 106));
}

TEST_F(BlockTest, WithoutFileNameNeverTouchesTheDisk) {
  SerieBlockPtr b = makeShmShared(new SerieBlock(ShmPath()));
  EXPECT_TRUE(b->fileName.empty());
  EXPECT_EQ(b->values.size(), 32768u);
  EXPECT_TRUE(allEmpty(*b));
}

// A file that cannot be read whole may be of a newer format: it is moved
// aside byte for byte, never written over, and the block, counted as changed,
// writes what it could read under the file's name.
TEST_F(BlockTest, UnreadableFileIsSetAsideAndTheBlockWorks) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto &c : refusedHeaders())
    cases.emplace_back(c.what, blockFile(c.header, 32768, 32768));
  std::string cut = blockFile(Bytes().header(), 32768, 4);
  cut.resize(cut.size() - 4);
  cases.emplace_back("cut short", cut);
  cases.emplace_back("empty", "");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    boost::filesystem::remove_all(dir / "damaged");
    const auto file = dir / "refused.ser";
    writeFile(file, c.second);
    SerieBlockPtr b = make(file);
    EXPECT_TRUE(b->changed);
    EXPECT_FALSE(boost::filesystem::exists(file));
    std::vector<std::string> aside;
    for (const auto &e : boost::filesystem::directory_iterator(dir / "damaged"))
      aside.push_back(readFile(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{c.second});
    b->writeFile(b->fileName.string());
    const std::string bytes = readFile(file);
    EXPECT_EQ(bytes.size(), 262189u);
    EXPECT_EQ(bytes.substr(0, 35), Bytes().header().data);
  }
}

// Files of earlier library versions: no item version up to 3, a 4-byte class
// version up to 2.
TEST_F(BlockTest, ReadsFilesOfEarlierLibraryVersions) {
  const auto file = dir / "old.ser";
  Bytes v4 = Bytes().header(4).info(0, 0).u32(2).u32(0).f64(1.0).f64(2.0);
  Bytes v3 = Bytes().header(3).info(0, 0).u32(2).f64(1.0).f64(2.0);
  Bytes v2 = Bytes().header(2).u8(0).u32(0).u32(2).f64(1.0).f64(2.0);
  for (const Bytes *bytes : {&v4, &v3, &v2}) {
    writeFile(file, bytes->data);
    SerieBlockPtr b = make(file);
    EXPECT_EQ(b->values[0], 1.0);
    EXPECT_EQ(b->values[1], 2.0);
    EXPECT_TRUE(allEmpty(*b, 2));
  }
}

TEST_F(BlockTest, FileEndingInsideTheValuesFillsWhatCame) {
  const auto file = dir / "cut.ser";
  std::string bytes = blockFile(Bytes().header(), 32768, 4);
  bytes.resize(bytes.size() - 4);  // the fourth value loses its upper half
  writeFile(file, bytes);
  {
    SerieBlockPtr b = make(file);
    EXPECT_EQ(b->values[0], 0.5);
    EXPECT_EQ(b->values[2], 2.5);
    const std::uint64_t low = bitsOf(3.5) & 0xFFFFFFFFu;
    const std::uint64_t high = bitsOf(EMPTY_VALUE) & ~std::uint64_t{0xFFFFFFFFu};
    EXPECT_EQ(bitsOf(b->values[3]), low | high);
    EXPECT_TRUE(allEmpty(*b, 4));
    b->writeFile(b->fileName.string());
  }
  EXPECT_EQ(boost::filesystem::file_size(file), 262189u);
}

// Fewer than 32768 values: they fill the first slots, the rest stay empty and
// the block writes a whole block back.
TEST_F(BlockTest, ShortBlockFillsTheFirstSlotsAndIsWrittenBackWhole) {
  const auto file = dir / "short.ser";
  writeFile(file, blockFile(Bytes().header(), 100, 100));
  {
    SerieBlockPtr b = make(file);
    EXPECT_EQ(b->values.size(), 32768u);
    EXPECT_EQ(b->values[99], 99.5);
    EXPECT_TRUE(allEmpty(*b, 100));
    EXPECT_FALSE(b->changed);
    b->values[0] = 0.5;
    b->changed = true;
    b->writeFile(b->fileName.string());
  }
  const std::string bytes = readFile(file);
  ASSERT_EQ(bytes.size(), 262189u);
  EXPECT_EQ(bytes.substr(37, 4), Bytes().u32(32768).data);
  EXPECT_EQ(bytes.substr(45 + 99 * 8, 8), Bytes().f64(99.5).data);
}

TEST_F(BlockTest, LongerFileIsKeptWhole) {
  const auto file = dir / "long.ser";
  const std::string original = blockFile(Bytes().header(), 40000, 40000);
  writeFile(file, original);
  {
    SerieBlockPtr b = make(file);
    EXPECT_EQ(b->values.size(), 40000u);
    EXPECT_EQ(b->values[32767], 32767.5);
    b->values[5] = -1.0;
    b->changed = true;
    b->writeFile(b->fileName.string());
  }
  std::string expected = original;
  expected.replace(45 + 5 * 8, 8, Bytes().f64(-1.0).data);
  EXPECT_EQ(readFile(file), expected);
}

// A count larger than the file can take no more of the segment than the
// file holds.
TEST_F(BlockTest, CountBeyondTheFileGrowsOnlyByWhatIsThere) {
  const auto file = dir / "lying.ser";
  const struct {
    std::uint32_t count;
    std::size_t present, slots;
  } cases[] = {{40000, 32778, 32778}, {0xFFFFFFFFu, 32768, 32768}, {0xFFFFFFFFu, 10, 32768}};
  for (const auto &c : cases) {
    writeFile(file, blockFile(Bytes().header(), c.count, c.present));
    SerieBlockPtr b = make(file);
    EXPECT_EQ(b->values.size(), c.slots);
    EXPECT_EQ(b->values[9], 9.5);
  }
}

// A segment without room for all a file's values fails the block whole, for
// the store to make room and try again: a block that started empty instead
// would later write its emptiness over the file.
TEST_F(BlockTest, NoRoomForTheValuesFailsTheBlockAndKeepsTheFile) {
  const auto file = dir / "long.ser";
  const std::string original = blockFile(Bytes().header(), 40000, 40000);
  writeFile(file, original);
  std::vector<void *> filler;
  // Room for the block's 32768 slots, not for 40000.
  void *hole = ShmContext::allocate(kBlockSlots * 8 + 4096);
  ASSERT_NE(hole, nullptr);
  for (int size = 1 << 20; size >= 1; size /= 2)
    while (void *p = ShmContext::allocate(size)) filler.push_back(p);
  ShmContext::deallocate(hole);
  const std::int64_t freeBefore = test::heapFreeBytes();
  EXPECT_THROW(make(file), std::bad_alloc);
  EXPECT_EQ(test::heapFreeBytes(), freeBefore);
  for (void *p : filler) ShmContext::deallocate(p);
  EXPECT_EQ(readFile(file), original);
  EXPECT_FALSE(boost::filesystem::exists(dir / "damaged"));
  EXPECT_EQ(make(file)->values.size(), 40000u);
}

}  // namespace
}  // namespace tarn
