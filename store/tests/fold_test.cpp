// Folding of sub-kind values into the kind's series, checked bit for bit
// against a plain transcription of the fold and against worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "store/StorePlace.h"
#include "store/tests/AttachTestSupport.h"
#include "store/tests/FoldModel.h"

namespace tarn {
namespace {

using attachtest::hexDouble;
using attachtest::memoryStoreName;
using attachtest::sameBits;
using attachtest::StorePath;

constexpr std::int64_t kDelta = 60;
using test::E;
using test::RefSerie;
using test::RefStore;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Op {
  enum Type { kSub, kKind, kRead } type;
  int sub;
  std::int64_t time;
  double value;
};
Op sub(int s, std::int64_t t, double v) {
  return {Op::kSub, s, t, v};
}
Op kind(std::int64_t t, double v) {
  return {Op::kKind, 0, t, v};
}
Op read() {
  return {Op::kRead, 0, 0, 0};
}

struct Case {
  std::string name;
  std::int64_t kindShift;
  std::vector<std::int64_t> subShifts;
  std::vector<Op> ops;
  std::vector<std::pair<std::int64_t, double>> expected;  // kind slots worked out by hand
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// Background for the run cases: a slot 1200 s after 100, inside the window of
// a run of three (half-width 1800) and outside that of a single time (600).
std::vector<Op> farBackground() {
  return {sub(0, 1300, 4.0), read(), kind(1300, 9.0)};
}

std::vector<Op> concat(std::vector<Op> a, const std::vector<Op> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// From `base` on: sub-kind 1 fills 300 slots (with gaps and empty values) and
// folds; the kind's slots are then made negative again, with gaps, so that
// they fold anew; sub-kind 0 fills the slots after them and then writes the
// first 240 at consecutive times with a few gaps, folding runs of up to 33.
std::vector<Op> longRuns(std::int64_t base) {
  std::uint64_t x = 987654321;
  auto next = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  auto value = [&next] { return static_cast<double>(next() % 20000) / 7.0 - 1400.0; };
  std::vector<Op> ops;
  for (int k = 0; k < 300; ++k) {
    const auto r = next() % 10;
    if (r < 8) ops.push_back(sub(1, base + k * kDelta, r == 0 ? E : value()));
  }
  ops.push_back(read());
  for (int k = 0; k < 300; ++k) {
    if (next() % 10 != 0) ops.push_back(kind(base + k * kDelta, -1.0 - (next() % 64) / 8.0));
  }
  for (int k = 240; k < 300; ++k) {
    if (next() % 4 != 0) ops.push_back(sub(0, base + k * kDelta, value()));
  }
  ops.push_back(read());
  for (int k = 0; k < 240; ++k) {
    if (next() % 25 != 0) ops.push_back(sub(0, base + k * kDelta, value()));
  }
  ops.push_back(read());
  return ops;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  // Kind 10.0 and 10.0 beside sub-kind 7.0 and 9.0: offset 2.0; 8.0 becomes 10.0.
  all.push_back({"OffsetOfTwo",
                 0,
                 {0},
                 {sub(0, 6060, 7.0), sub(0, 6120, 9.0), read(), kind(6060, 10.0), kind(6120, 10.0),
                  sub(0, 6000, 8.0), read()},
                 {{6000, 10.0}}});
  all.push_back({"LaterSubKindDecides",
                 0,
                 {0, 0},
                 {sub(0, 6000, 5.0), sub(1, 6000, 7.0), read()},
                 {{6000, 5.0}}});
  all.push_back(
      {"OneRunOfThree",
       0,
       {0},
       concat(farBackground(), {sub(0, 100, 1.0), sub(0, 160, 2.0), sub(0, 220, 3.0), read()}),
       {{100, 6.0}, {160, 7.0}, {220, 8.0}}});
  all.push_back({"TwoRunsOfOne",
                 0,
                 {0},
                 concat(farBackground(), {sub(0, 100, 1.0), sub(0, 220, 3.0), read()}),
                 {{100, 1.0}, {220, 3.0}}});
  {
    // 100, 100, 160: runs {100} and {100, 160}; the slot of 100 is folded twice.
    const double k100 = ((((0.0 + 4.0) + 10.0) + 20.0) - (((0.0 + 1.0) + 7.0) + 10.0)) / 3 + 1.0;
    const double k160 = ((((0.0 + k100) + 10.0) + 20.0) - (((0.0 + 1.0) + 7.0) + 10.0)) / 3 + 2.0;
    all.push_back({"RepeatedTimeStartsARun",
                   0,
                   {0},
                   {sub(0, 400, 7.0), sub(0, 1000, 10.0), read(), kind(400, 10.0), kind(1000, 20.0),
                    sub(0, 100, 1.0), sub(0, 100, 1.0), sub(0, 160, 2.0), read()},
                   {{100, k100}, {160, k160}}});
  }
  // What the kind's slot held decides whether the time is folded.
  const std::pair<double, double> held[] = {{0.0, 0.0}, {-0.0, -0.0}, {5.0, 5.0},
                                            {E, 8.0},   {-3.0, -3.0}, {kNaN, kNaN}};
  for (const auto &h : held) {
    all.push_back({"KindHeld" + hexDouble(h.first),
                   0,
                   {0},
                   {kind(6000, h.first), sub(0, 6000, 8.0), read()},
                   {{6000, h.second}}});
  }
  all.push_back(
      {"NegativeSubKindValueCounts", 0, {0}, {sub(0, 6000, -4.0), read()}, {{6000, -4.0}}});
  all.push_back({"NoSubKindValueLeavesTheSlot",
                 0,
                 {0},
                 {kind(6000, -2.0), sub(0, 6000, E), read()},
                 {{6000, -2.0}}});
  {
    // The first fold of one sub-kind into an empty kind copies the values.
    std::vector<Op> ops;
    std::vector<std::pair<std::int64_t, double>> expected;
    for (int i = 0; i < 33; ++i) {
      ops.push_back(sub(0, 6000 + i * 60, 100.0 - i * 1.25));
      expected.push_back({6000 + i * 60, 100.0 - i * 1.25});
    }
    all.push_back({"FirstFoldCopies", 0, {0}, ops, expected});
  }
  // A kind shifted so that early times have no slot: those are dropped.
  all.push_back({"KindSlotBeforeZero",
                 -3600,
                 {0},
                 {sub(0, 100, 5.0), sub(0, 3700, 6.0), read()},
                 {{3700, 6.0}}});
  {
    // Shifted series, repeats, gaps, three sub-kinds and automatic folds.
    std::vector<Op> ops;
    std::uint64_t x = 12345;
    auto next = [&x] {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      return x >> 33;
    };
    for (int i = 0; i < 150; ++i) {
      const std::int64_t t = 60 * static_cast<std::int64_t>(next() % 80) + (next() % 2 ? 7 : 0);
      const double v = static_cast<double>(next() % 20000) / 7.0 - 500.0;
      const auto r = next() % 10;
      if (r == 0) {
        ops.push_back(kind(t + 3600, v));
      } else if (r == 1) {
        ops.push_back(read());
      } else {
        ops.push_back(sub(static_cast<int>(r % 3), t + 3600, v));
      }
    }
    ops.push_back(read());
    all.push_back({"ShiftedMixture", 120, {3600, -60, 0}, ops, {}});
  }
  // Long runs whose windows hold gaps, values after the run and a later
  // sub-kind with values at the run's times; near a block's edge some
  // windows, or whole runs, reach into the next block.
  all.push_back({"LongRunsWithGaps", 120, {3600, -60}, longRuns(60000), {}});
  all.push_back(
      {"LongRunsAcrossABlockEdge", 120, {3600, -60}, longRuns(kDelta * 32768 - 9000), {}});
  return all;
}

class FoldTest : public ::testing::TestWithParam<Case> {};

TEST_P(FoldTest, MatchesTheTranscribedFoldBitForBit) {
  const Case &c = GetParam();
  StorePath store(memoryStoreName("fold"));
  ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
  const Kind k = m->registerKind("K", c.kindShift);
  std::vector<SubKind> subs;
  RefStore ref;
  ref.kind.shift = c.kindShift;
  for (std::size_t i = 0; i < c.subShifts.size(); ++i) {
    subs.push_back(m->registerSubKind(k, ("S" + std::to_string(i)).c_str(), c.subShifts[i]));
    ref.subs.push_back(RefSerie{c.subShifts[i], {}});
  }
  std::int64_t last = 0;
  for (const Op &op : c.ops) {
    last = std::max(last, op.time);
    switch (op.type) {
      case Op::kSub:
        m->setTimedValueSubKind(subs[op.sub], op.time, op.value);
        ref.setSub(op.sub, op.time, op.value);
        break;
      case Op::kKind:
        if (std::isfinite(op.value)) {
          m->setTimedValueKind(k, op.time, op.value);
        } else {
          // The store refuses such a value; a block file it did not write
          // may still bring one.
          ShmLock lock;
          m->kindSeries[k]->setValue(StorePlace::openedOrNone(), op.time, op.value);
        }
        ref.setKind(op.time, op.value);
        break;
      case Op::kRead:
        m->getTimedValuesKind(k, 0, kDelta, 0, nullptr);
        ref.fold();
        break;
    }
  }
  EXPECT_TRUE(ref.pending.empty()) << "every case ends with a fold";

  const int n = static_cast<int>(last / kDelta) + 100;
  std::vector<double> values(n);
  ShmLock lock;
  EXPECT_EQ(m->pendingTimes.count(k), 0u);
  m->kindSeries[k]->getValues(StorePlace::openedOrNone(), 0, kDelta, n,
                              values.data());  // reads without folding
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(sameBits(values[i], ref.kind.get(i * kDelta)))
        << "kind at " << i * kDelta << ": " << hexDouble(values[i]) << " instead of "
        << hexDouble(ref.kind.get(i * kDelta));
  }
  for (const auto &e : c.expected) {
    double v;
    m->kindSeries[k]->getValues(StorePlace::openedOrNone(), e.first, kDelta, 1, &v);
    EXPECT_TRUE(sameBits(v, e.second) || (std::isnan(v) && std::isnan(e.second)))
        << "kind at " << e.first << ": " << hexDouble(v) << " instead of " << hexDouble(e.second);
  }
  EXPECT_EQ(m->checkInvariants(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FoldTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

class FoldEdges : public ::testing::Test {
 protected:
  FoldEdges() : store(memoryStoreName("edge")) {}
  void SetUp() override {
    m = Manager::getInstance(store.c_str(), kDelta);
    k = m->registerKind("K", 0);
  }
  void TearDown() override {
    ShmLock lock;
    EXPECT_EQ(m->checkInvariants(), "");
  }
  StorePath store;
  ManagerPtr m;
  Kind k;
};

TEST_F(FoldEdges, AKindWithoutPendingTimesChangesNothing) {
  ShmLock lock;
  m->foldPending(StorePlace::openedOrNone(), k, m->kindSeries[k]);
  EXPECT_TRUE(m->kindSeries[k]->blocks.empty());
  EXPECT_EQ(m->kindSubSeries.count(k), 0u);
}

TEST_F(FoldEdges, PendingTimesWithoutSubKindsWriteNothing) {
  {
    ShmLock lock;
    m->pendingTimes[k].push_back(Time(6000));
  }
  double v;
  m->getTimedValuesKind(k, 6000, kDelta, 1, &v);
  EXPECT_TRUE(sameBits(v, E));
  ShmLock lock;
  EXPECT_EQ(m->pendingTimes.count(k), 0u);
  ASSERT_EQ(m->kindSubSeries.count(k), 1u) << "the fold makes the kind's empty list";
  EXPECT_TRUE(m->kindSubSeries[k].empty());
}

// A window is read block by block like any read: one that reaches back into a
// block never written reads it empty and creates nothing, yet moves the
// series' first block as a read does.
TEST_F(FoldEdges, AWindowReachingIntoAnUnwrittenBlockCreatesNothing) {
  const std::int64_t span = kDelta * kBlockSlots;
  const SubKind s = m->registerSubKind(k, "S", 0);
  m->setTimedValueSubKind(s, span + kDelta, 3.0);
  double v;
  m->getTimedValuesKind(k, span + kDelta, kDelta, 1, &v);
  EXPECT_EQ(v, 3.0);
  ShmLock lock;
  for (const SeriePtr &series : {m->kindSeries[k], m->subKindSeries[s]}) {
    EXPECT_EQ(series->firstBlock.value, 0);
    EXPECT_EQ(series->blocks.count(Time(0)), 0u);
    EXPECT_EQ(std::vector<std::int64_t>(series->recentBlocks.begin(), series->recentBlocks.end()),
              (std::vector<std::int64_t>{span}));
  }
}

// The last block that can be named ends just before 3001-01-01: windows of its
// last slots, and sub-kinds shifted beyond it, reach into blocks that cannot
// be named. Those slots read as empty, so the fold completes instead of
// failing the kind's every later write and read.
TEST_F(FoldEdges, WindowsBeyondTheLastBlockReadEmpty) {
  const std::int64_t span = kDelta * kBlockSlots;
  const std::int64_t end = (Serie::kLastBlockStart / span + 1) * span;  // first start refused
  const SubKind near = m->registerSubKind(k, "near", 0);
  m->registerSubKind(k, "shifted", span);  // its slot of every time below lies beyond
  m->setTimedValueSubKind(near, end - kDelta, 4.0);
  m->setTimedValueSubKind(near, end - 3 * kDelta, 2.5);
  double v[3] = {0, 0, 0};
  ASSERT_NO_THROW(m->getTimedValuesKind(k, end - 3 * kDelta, kDelta, 3, v));
  EXPECT_EQ(v[0], 2.5);
  EXPECT_TRUE(sameBits(v[1], E));
  EXPECT_EQ(v[2], 4.0);
  ShmLock lock;
  EXPECT_EQ(m->pendingTimes.count(k), 0u);
}

// Maps that disagree, as a damaged "manager.ser" can leave them: a kind whose
// series is missing. Nothing may be touched, and nothing may crash.
TEST_F(FoldEdges, AKindWithoutSeriesIsNotTouched) {
  const SubKind s = m->registerSubKind(k, "S", 0);
  m->setTimedValueSubKind(s, 6000, 1.0);
  SeriePtr kindSerie;
  {
    ShmLock lock;
    kindSerie = m->kindSeries[k];
    m->kindSeries.erase(k);
    m->foldPending(StorePlace::openedOrNone(), k, SeriePtr());
    EXPECT_TRUE(kindSerie->blocks.empty()) << "the kind's series was touched";
    EXPECT_EQ(kindSerie->firstBlock.value, -1);
    EXPECT_EQ(m->pendingTimes.count(k), 0u) << "times that can never fold are dropped";
  }
  for (int i = 0; i < 40; ++i) m->setTimedValueSubKind(s, 6000 + i * 60, i);
  double v;
  m->getTimedValuesSubKind(s, 6000 + 39 * 60, kDelta, 1, &v);
  EXPECT_EQ(v, 39.0);
  ShmLock lock;
  EXPECT_LE(m->pendingTimes[k].size(), 32u) << "pending times do not pile up";
  EXPECT_TRUE(kindSerie->blocks.empty());
  m->kindSeries[k] = kindSerie;
}

// Folds of the last 330 slots of a block, whose windows reach into the next
// one, never written: each series looks for that block's file once, not once
// a window, and the kind comes out as in a store kept in memory only.
TEST(FoldFiles, WindowsIntoABlockNeverWrittenLookForItsFileOnce) {
  const std::int64_t edge = 10 * kDelta * kBlockSlots;
  const std::int64_t from = edge - 400 * kDelta;
  const auto foldAtTheEdge = [&](const std::string &path, std::uint64_t &lookups) {
    ManagerPtr m = Manager::getInstance(path.c_str(), kDelta);
    const Kind k = m->registerKind("K", 0);
    const SubKind s = m->registerSubKind(k, "S", 0);
    std::vector<double> kind(400);
    // Both series hold the block before the edge; the windows of the first
    // run see an offset of 4.
    m->setTimedValueKind(k, from + kDelta, 5.0);
    m->setTimedValueSubKind(s, from + kDelta, 1.0);
    m->getTimedValuesKind(k, from, kDelta, 400, kind.data());
    const std::uint64_t before = fileLookups();
    for (int i = 330; i > 0; --i) m->setTimedValueSubKind(s, edge - i * kDelta, 1.0 + 0.5 * i);
    m->getTimedValuesKind(k, from, kDelta, 400, kind.data());
    lookups = fileLookups() - before;
    ShmLock lock;
    EXPECT_EQ(m->checkInvariants(), "");
    return kind;
  };
  test::TempFolder dir;
  std::uint64_t folderLookups = 0, memoryLookups = 0;
  std::vector<double> inFolder, inMemory;
  {
    StorePath store(dir / "store");
    inFolder = foldAtTheEdge(store.str(), folderLookups);
  }
  {
    StorePath store(memoryStoreName("fold-files"));
    inMemory = foldAtTheEdge(store.str(), memoryLookups);
  }
  EXPECT_EQ(folderLookups, 2u) << "the kind's and the sub-kind's block after the edge";
  EXPECT_EQ(memoryLookups, 0u);
  for (std::size_t i = 0; i < inFolder.size(); ++i)
    ASSERT_TRUE(sameBits(inFolder[i], inMemory[i]))
        << i << ": " << hexDouble(inFolder[i]) << " against " << hexDouble(inMemory[i]);
  EXPECT_EQ(inFolder[399], 4.0 + 1.5) << "folded with the offset 4";
}

}  // namespace
}  // namespace tarn
