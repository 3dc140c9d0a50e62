// Series: where a time lands, the cache of four blocks, and the three uses.
#include "store/Serie.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "SeriesTestSupport.h"
#include "platform/files.h"

namespace tarn {
namespace {

using test::bitsOf;
using test::TempFolder;

// Slot width of every series made here unless a test passes another; times and deltas are in
// seconds, as the calendar file names show.
constexpr std::int64_t kDelta = 60;
// One block covers kSpan of time, so block b starts at b * kSpan; time 61 lands in block 0, slot
// 61 / 60 = 1.
constexpr std::int64_t kSpan = kDelta * kBlockSlots;  // 1966080

// Runs each test with the shared segment locked; every Serie lives in that segment and is made
// through make().
class SerieTest : public test::LockedSegmentTest {
 protected:
  // Series of this test, freed before the segment goes.
  Serie *make(const std::string &folder, std::int64_t delta = kDelta, std::int64_t shift = 0) {
    // The shared pointer is kept in series so the raw pointer handed back stays valid until
    // TearDown.
    series.push_back(makeShmShared(new Serie(ShmPath(folder.c_str()), delta, shift)));
    return series.back().get();
  }
  void TearDown() override {
    // Releasing the series first means each one's blocks go back to the segment while the base
    // fixture still holds it.
    series.clear();
    LockedSegmentTest::TearDown();
  }

  // recentBlocks lists block starts most recent first, as the eviction tests below expect.
  std::vector<Time> recent(const Serie &s) {
    return {s.recentBlocks.begin(), s.recentBlocks.end()};
  }

  std::vector<SeriePtr> series;
  TempFolder dir{"tarn-store"};
};

// Worked case: 1262304000 / 1966080 = 642 whole spans, so the start is 642 * 1966080 = 1262223360,
// and (1262304000 - 1262223360) / 60 = 1344 is the slot; a shift of 3600 adds 60 slots, giving
// 1404.
TEST_F(SerieTest, TimeMapsToBlockStartSlotAndFileName) {
  struct Case {
    std::int64_t delta, shift, time;
    std::int64_t start;
    std::int32_t slot;
    const char *file;
  };
  const Case cases[] = {
      {60, 0, 1262304000, 1262223360, 1344, "2009_12_31_01_36_00.ser"},
      {60, 3600, 1262304000, 1262223360, 1404, "2009_12_31_01_36_00.ser"},
      {60, 0, 0, 0, 0, "1970_01_01_00_00_00.ser"},
      {60, 0, 59, 0, 0, "1970_01_01_00_00_00.ser"},
      {60, 0, 61, 0, 1, "1970_01_01_00_00_00.ser"},
      {60, 0, kSpan - 1, 0, 32767, "1970_01_01_00_00_00.ser"},
      {60, 0, kSpan, kSpan, 0, "1970_01_23_18_08_00.ser"},
      {60, -3600, 3600 + 120, 0, 2, "1970_01_01_00_00_00.ser"},
      {1, 0, 32768 * 3 + 5, 32768 * 3, 5, "1970_01_02_03_18_24.ser"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time);
    // Each case gets a fresh series; make() keeps the earlier ones alive until TearDown.
    Serie *s = make(dir.str(), c.delta, c.shift);
    EXPECT_EQ(s->span, c.delta * kBlockSlots);
    // The shift is applied inside setValue, so the block key, firstBlock and slot all come from
    // time + shift.
    s->setValue(test::noStore(), c.time, 7.5);
    ASSERT_EQ(s->blocks.size(), 1u);
    EXPECT_EQ(s->blocks.begin()->first, c.start);
    EXPECT_EQ(s->firstBlock, c.start);
    std::int32_t slot = -1;
    // getBlock takes an already shifted time and reports the slot through its out parameter.
    SerieBlockPtr block = s->getBlock(test::noStore(), c.time + c.shift, slot);
    EXPECT_EQ(slot, c.slot);
    EXPECT_EQ(block->values[slot], 7.5);
    // The file name is the series folder joined with the calendar name of the block start: 98304
    // seconds is one day plus 3:18:24.
    EXPECT_EQ(block->fileName, ShmPath(dir.str().c_str()) / c.file);
  }
}

TEST_F(SerieTest, FileNamesReachTheEndOfTheCalendarAndNoFurther) {
  // kLastBlockStart is the last time that still gets a name; one second later the name itself is
  // refused.
  EXPECT_EQ(Serie::blockFileName(Serie::kLastBlockStart), "3001_01_01_20_59_59.ser");
  EXPECT_THROW(Serie::blockFileName(Serie::kLastBlockStart + 1), std::out_of_range);

  Serie *s = make(dir.str());
  // The largest multiple of kSpan not above kLastBlockStart starts the last block that can be
  // named and stored.
  const std::int64_t lastStart = Serie::kLastBlockStart / kSpan * kSpan;
  s->setValue(test::noStore(), lastStart + kSpan - 1, 1.0);  // last block whose start has a name
  const std::int64_t beyond = lastStart + kSpan;
  double out[2] = {0, 0};
  // Every use of the next block throws before making anything, whether write, check or read.
  EXPECT_THROW(s->setValue(test::noStore(), beyond, 1.0), std::out_of_range);
  EXPECT_THROW(s->hasValue(test::noStore(), beyond), std::out_of_range);
  // The first value still falls in the named block but the second does not, and the whole read is
  // refused.
  EXPECT_THROW(s->getValues(test::noStore(), lastStart + kSpan - kDelta, kDelta, 2, out),
               std::out_of_range);
  // Only the block written above exists; the refused calls added none and left firstBlock where it
  // was.
  EXPECT_EQ(s->blocks.size(), 1u);
  EXPECT_EQ(s->firstBlock, lastStart);
}

TEST_F(SerieTest, FirstBlockFollowsTheLowestBlockUsed) {
  Serie *s = make(dir.str());
  // -1 means no block has been reached yet.
  EXPECT_EQ(s->firstBlock, -1);
  s->setValue(test::noStore(), 5 * kSpan + 10, 1.0);
  EXPECT_EQ(s->firstBlock, 5 * kSpan);
  s->hasValue(test::noStore(), 7 * kSpan);
  // A block higher than firstBlock leaves it unchanged.
  EXPECT_EQ(s->firstBlock, 5 * kSpan);
  double v;
  s->getValues(test::noStore(), 2 * kSpan + 3 * kDelta, kDelta, 1, &v);
  // A read reaching a lower block lowers firstBlock even though nothing is written there.
  EXPECT_EQ(s->firstBlock, 2 * kSpan);
}

TEST_F(SerieTest, FifthBlockPushesTheLeastRecentOutToItsFile) {
  Serie *s = make(dir.str());
  // Five blocks with only four cached: block 0, the least recent, is written out and dropped.
  for (int b = 0; b < 5; ++b) s->setValue(test::noStore(), b * kSpan + kDelta, 10.0 + b);
  EXPECT_EQ(recent(*s), (std::vector<Time>{4 * kSpan, 3 * kSpan, 2 * kSpan, kSpan}));
  ASSERT_EQ(s->blocks.size(), 4u);
  EXPECT_EQ(s->blocks.count(0), 0u);
  // 45 header bytes plus 32768 values of 8 bytes each give 262189.
  EXPECT_EQ(boost::filesystem::file_size(dir / "1970_01_01_00_00_00.ser"), 262189u);
  EXPECT_FALSE(boost::filesystem::exists(dir / "1970_01_23_18_08_00.ser"));

  // Its range is read back from the file, pushing block 1 out in turn.
  double out[2];
  ASSERT_EQ(s->getValues(test::noStore(), 0, kDelta, 2, out), 2);
  // Slot 0 was never written, since the write went to time kDelta, which is slot 1.
  EXPECT_EQ(bitsOf(out[0]), bitsOf(EMPTY_VALUE));
  EXPECT_EQ(out[1], 10.0);
  // Loading block 0 makes it the most recent and pushes block 1, now the least recent, to its
  // file.
  EXPECT_EQ(recent(*s), (std::vector<Time>{0, 4 * kSpan, 3 * kSpan, 2 * kSpan}));
  EXPECT_TRUE(boost::filesystem::exists(dir / "1970_01_23_18_08_00.ser"));
}

TEST_F(SerieTest, UsingAHeldBlockKeepsItFromBeingDropped) {
  Serie *s = make(dir.str());
  for (int b = 0; b < 4; ++b) s->setValue(test::noStore(), b * kSpan, 1.0);
  // Any use, a check included, moves the block to the front of recentBlocks.
  s->hasValue(test::noStore(), 0);  // block 0 is the most recent again
  s->setValue(test::noStore(), 4 * kSpan, 1.0);
  EXPECT_EQ(s->blocks.count(0), 1u);
  EXPECT_EQ(s->blocks.count(kSpan), 0u);
  EXPECT_EQ(recent(*s), (std::vector<Time>{4 * kSpan, 0, 3 * kSpan, 2 * kSpan}));
  // Block 0 never left memory, so no file was written for it; block 1 was the one pushed out.
  EXPECT_FALSE(boost::filesystem::exists(dir / "1970_01_01_00_00_00.ser"));
  EXPECT_TRUE(boost::filesystem::exists(dir / "1970_01_23_18_08_00.ser"));
}

TEST_F(SerieTest, HasValueMeansZeroOrMore) {
  Serie *s = make("");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    bool expected;
  } cases[] = {{EMPTY_VALUE, false}, {-5.0, false}, {nan, false},
               {0.0, true},          {-0.0, true},  {5.0, true}};
  std::int64_t t = 0;
  for (const auto &c : cases) {
    s->setValue(test::noStore(), t, c.value);
    EXPECT_EQ(s->hasValue(test::noStore(), t), c.expected) << c.value;
    // Each case goes to its own slot so earlier values cannot affect later checks.
    t += kDelta;
  }
  EXPECT_FALSE(s->hasValue(test::noStore(), t));  // never written
}

// A read of a range never written finds nothing and makes nothing; blocks
// that only tests used leave no file when they leave memory.
TEST_F(SerieTest, ReadsOfUnwrittenRangesLeaveNoBlockAndNoFile) {
  Serie *s = make(dir / "s");
  EXPECT_FALSE(s->hasValue(test::noStore(), 0));
  std::vector<double> far(1000);
  // The count returned is the full 1000 even though no block exists in that range.
  EXPECT_EQ(s->getValues(test::noStore(), kSpan * 500, kDelta, 1000, far.data()), 1000);
  for (double v : far) EXPECT_EQ(bitsOf(v), bitsOf(EMPTY_VALUE));
  // One block is held and firstBlock is 0, so the far read added no block and left firstBlock
  // alone.
  EXPECT_EQ(s->blocks.size(), 1u);  // the test's block only
  EXPECT_EQ(s->firstBlock, 0);
  // Five more blocks push block 0 out of the four-block cache; since it was never changed, nothing
  // is written and the folder is never made.
  for (int b = 2; b < 7; ++b) s->hasValue(test::noStore(), b * kSpan);
  EXPECT_FALSE(boost::filesystem::exists(dir / "s"));
}

TEST_F(SerieTest, ReadWithCountZeroTouchesNothing) {
  Serie *s = make(dir.str());
  double out = 3.0;
  // With a count of zero the output buffer is not touched, no block is reached and firstBlock
  // stays unset.
  EXPECT_EQ(s->getValues(test::noStore(), 0, kDelta, 0, &out), 0);
  EXPECT_EQ(out, 3.0);
  EXPECT_TRUE(s->blocks.empty());
  EXPECT_EQ(s->firstBlock, -1);
}

// Every slot of blocks 0 and 1 holds its own time, so a read shows which
// times it returned.
class SerieReadTest : public SerieTest {
 protected:
  void SetUp() override {
    SerieTest::SetUp();
    // A memory-only series, so the setup never touches the disk.
    s = make("");
    // 2 * 32768 writes fill blocks 0 and 1, each slot holding the start time of that slot.
    for (std::int64_t t = 0; t < 2 * kSpan; t += kDelta)
      s->setValue(test::noStore(), t, static_cast<double>(t));
  }
  std::vector<double> read(std::int64_t from, std::int64_t step, std::int32_t count) {
    // One extra cell holds a sentinel, showing that getValues writes exactly count values and no
    // more.
    std::vector<double> out(static_cast<std::size_t>(count) + 1, -99.0);
    EXPECT_EQ(s->getValues(test::noStore(), from, step, count, out.data()), count);
    EXPECT_EQ(out.back(), -99.0);  // nothing written past count
    out.pop_back();
    return out;
  }
  Serie *s = nullptr;
};

TEST_F(SerieReadTest, ReadsTheTimesFromPlusKSteps) {
  const struct {
    std::int64_t from, step;
    std::int32_t count;
  } cases[] = {
      {(32768 - 5) * kDelta, kDelta, 10},  // across the block boundary
      {0, 3 * kDelta, 10925},              // 10923 from block 0, then slot 1 onwards
      {kDelta + 30, 90, 1000},             // a step that is no multiple of delta
      {kSpan - 200, 20, 30},               // a step below delta
      {7, kDelta, 40000},                  // unaligned start, whole block and more
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    const std::vector<double> out = read(c.from, c.step, c.count);
    for (std::int32_t k = 0; k < c.count; ++k) {
      const std::int64_t t = c.from + k * c.step;
      // A slot holds the value of its start time, so t is rounded down to a multiple of kDelta;
      // with a start of 90 and a step of 90, the second value (t = 180) reads 180, and the first
      // (t = 90) reads slot 1, which holds 60.
      const double expected =
          t < 2 * kSpan ? static_cast<double>(t / kDelta * kDelta) : EMPTY_VALUE;
      ASSERT_EQ(bitsOf(out[k]), bitsOf(expected)) << "k=" << k;
    }
  }
}

TEST_F(SerieReadTest, WholeMultipleStepsKeepTheBlockByBlockWalk) {
  std::vector<double> out = read(0, 3 * kDelta, 10924);
  // 10923 values at step 180 run through slots 0, 3, ... 32766 of block 0.
  EXPECT_EQ(out[10922], 32766.0 * kDelta);
  // The next time, 32769 * 60, lies past the boundary and lands in slot 1 of block 1.
  EXPECT_EQ(out[10923], static_cast<double>(kSpan + kDelta));  // slot 1 of the next block

  // One value from each block: 2 from the setup; the read makes none.
  out = read(5 * kDelta, 40000 * kDelta, 4);
  EXPECT_EQ(out[0], 5.0 * kDelta);
  EXPECT_EQ(out[1], 5.0 * kDelta + 40000 * kDelta);
  EXPECT_EQ(bitsOf(out[2]), bitsOf(EMPTY_VALUE));
  EXPECT_EQ(bitsOf(out[3]), bitsOf(EMPTY_VALUE));
  EXPECT_EQ(s->blocks.size(), 2u);
}

TEST_F(SerieReadTest, TimesBeforeZeroReadEmptyWithoutABlock) {
  Serie *other = make("");
  const std::vector<double> expected = {EMPTY_VALUE, EMPTY_VALUE, EMPTY_VALUE, 0.0, 60.0};
  // -130, -70 and -10 are before zero and read empty; 50 reads slot 0 (0.0) and 110 reads slot 1
  // (60.0).
  std::vector<double> out = read(-130, kDelta, 5);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bitsOf(out[i]), bitsOf(expected[i]));

  double only[3];
  // Starting at the lowest int64, all three times are still negative, so the read returns all
  // three as empty and does not throw.
  EXPECT_EQ(
      other->getValues(test::noStore(), std::numeric_limits<std::int64_t>::min(), kDelta, 3, only),
      3);
  EXPECT_EQ(bitsOf(only[2]), bitsOf(EMPTY_VALUE));
  EXPECT_FALSE(other->hasValue(test::noStore(), -1));
  EXPECT_TRUE(other->blocks.empty());
  EXPECT_EQ(other->firstBlock, -1);
}

TEST_F(SerieTest, WriteBeforeZeroIsRefusedAndChangesNothing) {
  Serie *s = make(dir.str(), kDelta, -3600);
  // Shift -3600 turns 1800 into -1800 and -60 into -3660, both before zero, so both writes are
  // refused.
  EXPECT_THROW(s->setValue(test::noStore(), 1800, 1.0), std::out_of_range);
  EXPECT_THROW(s->setValue(test::noStore(), -kDelta, 1.0), std::out_of_range);
  EXPECT_TRUE(s->blocks.empty());
  EXPECT_TRUE(s->recentBlocks.empty());
  EXPECT_EQ(s->firstBlock, -1);
  EXPECT_TRUE(boost::filesystem::is_empty(dir.path()));
  // 3600 - 3600 = 0, the first time a write accepts.
  s->setValue(test::noStore(), 3600, 2.0);  // shifted time 0
  EXPECT_TRUE(s->hasValue(test::noStore(), 3600));
}

TEST_F(SerieTest, ArithmeticOutsideSixtyFourBitsIsRefused) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // delta * kBlockSlots must fit in int64, and delta must be positive.
  EXPECT_THROW(make("", max / kBlockSlots + 1), std::out_of_range);
  EXPECT_THROW(make("", 0), std::out_of_range);
  EXPECT_THROW(make("", -60), std::out_of_range);
  EXPECT_NO_THROW(make("", max / kBlockSlots));

  Serie *s = make("", kDelta, 10);
  double out[4] = {1, 2, 3, 4};
  // max - 5 plus the shift of 10 overflows int64, so each use is refused.
  EXPECT_THROW(s->setValue(test::noStore(), max - 5, 1.0), std::out_of_range);
  EXPECT_THROW(s->hasValue(test::noStore(), max - 5), std::out_of_range);
  EXPECT_THROW(s->getValues(test::noStore(), max - 5, kDelta, 1, out), std::out_of_range);
  // from + 3 * step = 1.5 * max overflows, refused before any value is written.
  EXPECT_THROW(s->getValues(test::noStore(), 0, max / 2, 4, out), std::out_of_range);
  EXPECT_THROW(s->getValues(test::noStore(), 0, kDelta, -1, out), std::invalid_argument);
  EXPECT_THROW(s->getValues(test::noStore(), 0, 0, 1, out), std::invalid_argument);
  // None of the refused reads wrote to the output buffer.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  EXPECT_TRUE(s->blocks.empty());
}

TEST_F(SerieTest, MemoryOnlySeriesForgetsBlocksThatDropOut) {
  Serie *s = make("");
  s->setValue(test::noStore(), kDelta, 4.0);
  // A series made with an empty folder gives its blocks no file name.
  EXPECT_TRUE(s->blocks.at(0)->fileName.empty());
  // Four more blocks push block 0 out; with no file to write, its value is simply lost.
  for (int b = 1; b < 5; ++b) s->hasValue(test::noStore(), b * kSpan);
  EXPECT_FALSE(s->hasValue(test::noStore(), kDelta));
  EXPECT_TRUE(boost::filesystem::is_empty(dir.path()));
}

TEST_F(SerieTest, ShiftedWriteReadsBackFromTheUnshiftedTime) {
  Serie *s = make(dir.str(), kDelta, 3600);
  s->setValue(test::noStore(), 1262304000, 1.25);
  double out[2];
  // The read applies the same shift, so the value comes back at the time it was written.
  s->getValues(test::noStore(), 1262304000, kDelta, 2, out);
  EXPECT_EQ(out[0], 1.25);
  EXPECT_EQ(bitsOf(out[1]), bitsOf(EMPTY_VALUE));
  std::int32_t slot;
  // Internally it sits at shifted time 1262307600, slot 1404, as in the first table.
  EXPECT_EQ(s->getBlock(test::noStore(), 1262304000 + 3600, slot)->values[1404], 1.25);
}

// A block whose file cannot be written stays in memory, over the count of
// four, and leaves once a write succeeds.
TEST_F(SerieTest, BlockThatCannotBeWrittenStaysInMemory) {
  // A plain file where a folder is needed means no block file under it can be written.
  test::writeFile(dir / "file", "x");
  Serie *s = make(dir / "file/series");
  for (int b = 0; b < 6; ++b) s->setValue(test::noStore(), b * kSpan, b + 0.5);
  // Every block whose write failed is kept, so the cache holds all six rather than four.
  EXPECT_EQ(s->blocks.size(), 6u);
  for (int b = 0; b < 6; ++b) {
    double v;
    s->getValues(test::noStore(), b * kSpan, kDelta, 1, &v);
    EXPECT_EQ(v, b + 0.5);
  }
  boost::filesystem::remove(dir / "file");
  // With the file gone, the next block triggers writes that now succeed, and the cache shrinks
  // back to four; block 0, least recent, reaches its file.
  s->setValue(test::noStore(), 6 * kSpan, 6.5);
  EXPECT_EQ(s->blocks.size(), 4u);
  EXPECT_TRUE(boost::filesystem::exists(dir / "file/series/1970_01_01_00_00_00.ser"));
}

// The name a block holds is only what it was made with: a damaged one never
// steers a write, which goes to the series' folder and the block's start.
TEST_F(SerieTest, ABlockIsWrittenWhereItsSeriesAndStartSayWhateverNameItHolds) {
  Serie *s = make(dir / "series");
  s->setValue(test::noStore(), kSpan + 60, 1.5);
  SerieBlock &block = *s->blocks.begin()->second;
  // Only the block's stored name is changed; the series folder and the block start stay as they
  // were.
  block.fileName = ShmPath((dir / "elsewhere/1970_01_01_00_00_00.ser").c_str());
  s->writeBlocks(test::noStore());
  EXPECT_FALSE(boost::filesystem::exists(dir / "elsewhere"));
  EXPECT_TRUE(boost::filesystem::exists(dir / ("series/" + Serie::blockFileName(kSpan))));
}

// Blocks never written: a read looks for each one's file once, then knows
// it missing until the block is made. Looks are counted, never timed.
class SerieAbsentTest : public SerieTest {
 protected:
  template <class Read>
  static std::uint64_t lookupsOf(Read &&read) {
    // fileLookups counts file lookups; the difference counts only those made by the read.
    const std::uint64_t before = fileLookups();
    read();
    return fileLookups() - before;
  }
  static bool allEmpty(const std::vector<double> &values) {
    for (double v : values)
      if (bitsOf(v) != bitsOf(EMPTY_VALUE)) return false;
    return true;
  }
};

TEST_F(SerieAbsentTest, EachBlockNeverWrittenIsLookedForOnce) {
  const struct {
    const char *what;
    std::int64_t from, step;
    std::int32_t count;
    bool window;            // read as a fold window is
    std::uint64_t reached;  // blocks never written that the read reaches
  } cases[] = {
      {"one value", 5 * kSpan + kDelta, kDelta, 1, false, 1},
      {"a run over three blocks", 5 * kSpan, kDelta, 3 * kBlockSlots, false, 3},
      {"one value of each of three blocks", 5 * kSpan + 7, kSpan, 3, false, 3},
      {"a window from the held block into the next", kSpan - 10 * kDelta, kDelta, 20, true, 1},
  };
  for (const auto &c : cases) {
    for (const bool folder : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (folder ? " in a folder" : " in memory only"));
      Serie *s = make(folder ? dir / c.what : "");
      // Holding block 0 means the window starts in a held block, and a memory-only series has a
      // block to compare against.
      s->setValue(test::noStore(), kDelta, 1.0);  // block 0 held
      std::vector<double> out(static_cast<std::size_t>(c.count));
      const auto read = [&] {
        if (c.window) {
          const double *slots =
              s->windowSlots(test::noStore(), c.from, c.step, out.size(), out.data());
          std::copy(slots, slots + out.size(), out.begin());
        } else {
          ASSERT_EQ(s->getValues(test::noStore(), c.from, c.step, c.count, out.data()), c.count);
        }
      };
      // A memory-only series has no files, so it never looks for one.
      EXPECT_EQ(lookupsOf(read), folder ? c.reached : 0u);
      EXPECT_TRUE(allEmpty(out));
      for (int again = 0; again < 3; ++again) {
        // Clearing to 0.0 shows that repeated reads write the empty values again, not just leave
        // them.
        std::fill(out.begin(), out.end(), 0.0);
        EXPECT_EQ(lookupsOf(read), 0u);
        EXPECT_TRUE(allEmpty(out));
      }
      // No read made a block; missing blocks are remembered outside blocks.
      EXPECT_EQ(s->blocks.size(), 1u);
    }
  }
}

// The store writes a block's file only while it holds the block, and making
// it forgets that the file was missing: what the file holds then is read.
TEST_F(SerieAbsentTest, ABlockMadeSinceIsReadFromItsFile) {
  Serie *s = make(dir.str());
  double v = 0;
  // This read records block 1 as missing.
  s->getValues(test::noStore(), kSpan, kDelta, 1, &v);
  EXPECT_EQ(bitsOf(v), bitsOf(EMPTY_VALUE));
  // Making block 1 clears that record.
  s->setValue(test::noStore(), kSpan, 2.5);
  for (int b = 2; b < 6; ++b)
    s->setValue(test::noStore(), b * kSpan, 1.0);  // block 1 goes to its file
  ASSERT_EQ(s->blocks.count(kSpan), 0u);
  ASSERT_TRUE(boost::filesystem::exists(dir / Serie::blockFileName(kSpan)));
  EXPECT_GT(lookupsOf([&] { s->getValues(test::noStore(), kSpan, kDelta, 1, &v); }), 0u);
  EXPECT_EQ(v, 2.5);
}

// The memory is bounded: past its size the block found missing longest ago
// is looked for again, the later ones are not.
TEST_F(SerieAbsentTest, TheLatestBlocksFoundMissingAreKept) {
  Serie *s = make(dir.str());
  // Reading kSize + 1 distinct missing blocks overflows the memory by exactly one.
  constexpr std::int64_t kept = AbsentBlocks::kSize;
  const auto readBlock = [&](std::int64_t b) {
    double v;
    return lookupsOf([&] { s->getValues(test::noStore(), b * kSpan, kDelta, 1, &v); });
  };
  // Each block from 10 to 10 + kSize is looked for once; the last one pushes block 10 out of the
  // memory.
  for (std::int64_t b = 10; b <= 10 + kept; ++b) EXPECT_EQ(readBlock(b), 1u) << b;
  for (std::int64_t b = 11; b <= 10 + kept; ++b) EXPECT_EQ(readBlock(b), 0u) << b;
  // Block 10, the one pushed out, costs a lookup again.
  EXPECT_EQ(readBlock(10), 1u);
}

// A block that cannot be made for want of segment memory, whichever of its
// allocations fails, leaves the series as it was, its start still known
// missing.
TEST_F(SerieAbsentTest, ABlockThatCannotBeMadeLeavesTheSeriesAsItWas) {
  Serie *s = make(dir.str());
  s->setValue(test::noStore(), kDelta, 1.0);
  double v;
  // Records block 1 as missing before the memory is exhausted.
  s->getValues(test::noStore(), kSpan, kDelta, 1, &v);
  std::vector<void *> filler;
  // Leaves about gap bytes free: reserve the hole, fill everything else with halving sizes down to
  // 1 byte, then free the hole.
  const auto exhaust = [&](int gap) {
    void *hole = gap > 0 ? ShmContext::allocate(gap) : nullptr;
    for (int size = 1 << 20; size >= 1; size /= 2)
      while (void *p = ShmContext::allocate(size)) filler.push_back(p);
    if (hole) ShmContext::deallocate(hole);
  };
  std::vector<int> gaps;
  for (int gap = 0; gap <= 512; gap += 8) gaps.push_back(gap);
  // 262144 is 32768 * 8, the size of a block's values, so this run makes the failures fall around
  // that allocation, while the first run fails the earlier, smaller ones.
  for (int gap = 262144; gap <= 262144 + 2048; gap += 8) gaps.push_back(gap);
  bool made = false;
  for (const int gap : gaps) {
    // Snapshots taken before each attempt, compared after a failure.
    const std::int64_t freeBefore = test::heapFreeBytes();
    const std::vector<Time> recentBefore = recent(*s);
    exhaust(gap);
    try {
      s->setValue(test::noStore(), kSpan + kDelta, 2.0);
      made = true;
    } catch (const std::bad_alloc &) {
    }
    // The filler is freed before checking, so every gap starts from the same segment.
    for (void *p : filler) ShmContext::deallocate(p);
    filler.clear();
    if (made) break;
    // After a failure no memory is leaked, the recency order and blocks are as before, and block 1
    // is still known missing, so no lookup is made.
    ASSERT_EQ(test::heapFreeBytes(), freeBefore) << "gap " << gap;
    ASSERT_EQ(recent(*s), recentBefore) << "gap " << gap;
    ASSERT_EQ(s->blocks.size(), 1u) << "gap " << gap;
    ASSERT_EQ(s->firstBlock, 0) << "gap " << gap;
    ASSERT_EQ(lookupsOf([&] { s->getValues(test::noStore(), kSpan, kDelta, 1, &v); }), 0u)
        << "gap " << gap;
  }
  // Some gap must leave enough room, and then the block is held and no longer recorded as missing.
  ASSERT_TRUE(made) << "the block was never made";
  EXPECT_EQ(s->blocks.count(kSpan), 1u);
  EXPECT_FALSE(s->absentBlocks.has(kSpan));
}

}  // namespace
}  // namespace tarn
