// A store that needs more blocks than the segment holds: memory is made by
// writing out and freeing the blocks used longest ago, never by refusing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "shm/ShmHeap.h"
#include "store/Report.h"
#include "store/StorePlace.h"
#include "store/tests/AttachTestSupport.h"
#include "store/tests/FoldModel.h"

namespace tarn {
namespace {

using attachtest::filesBelow;
using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kJan2008 = 1199145600;

// Freed segment memory is filled with a pattern: a value read from a block
// after it was freed would come back as that pattern instead.
// The lines the store reports while it lives, in place of stderr.
class ReportLines {
 public:
  ReportLines() {
    lines().clear();
    setReportSinkForTesting([](const char *line) { lines().push_back(line); });
  }
  ~ReportLines() { setReportSinkForTesting(nullptr); }
  ReportLines(const ReportLines &) = delete;
  ReportLines &operator=(const ReportLines &) = delete;

  std::size_t size() const { return lines().size(); }
  const std::string &operator[](std::size_t i) const { return lines()[i]; }
  std::vector<std::string>::const_iterator begin() const { return lines().begin(); }
  std::vector<std::string>::const_iterator end() const { return lines().end(); }

 private:
  static std::vector<std::string> &lines() {
    static std::vector<std::string> said;
    return said;
  }
};

class CapacityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setFileSyncForTesting(false);
    ShmHeap::setFillFreedForTesting(true);
  }
  void TearDown() override {
    ShmHeap::setFillFreedForTesting(false);
    setFileSyncForTesting(true);
  }

  static bool freedPattern(double v) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char b : bytes)
      if (b != ShmHeap::kFreedByte) return false;
    return true;
  }

  TempFolder dir;
  StorePath store{dir / "store"};
};

// 600 symbols of one value each take 1200 blocks, more than twice what the
// segment holds (it used to refuse every new series after about 500).
TEST_F(CapacityTest, SixHundredSymbolsAllWriteAndComeBack) {
  constexpr int kSymbols = 600;
  const auto valueOf = [](int i) { return 1.0 + i / 1000.0; };
  {
    ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
    for (int i = 0; i < kSymbols; ++i) {
      const std::string name = "SYM" + std::to_string(i);
      const Kind k = m->registerKind(name.c_str(), 0);
      const SubKind s = m->registerSubKind(k, "broker", 0);
      // Each symbol in a block of its own time, as a terminal's charts are.
      m->setTimedValueSubKind(s, kJan2008 + i * kDelta * 32768, valueOf(i));
      double v = 0;
      ASSERT_EQ(m->getTimedValuesKind(k, kJan2008 + i * kDelta * 32768, kDelta, 1, &v), 1);
      ASSERT_EQ(v, valueOf(i)) << i;
    }
    // The first symbols' blocks left memory long ago; they come back from disk.
    for (int i = 0; i < kSymbols; ++i) {
      double v = 0;
      m->getTimedValuesSubKind(SubKind(32769 + i), kJan2008 + i * kDelta * 32768, kDelta, 1, &v);
      ASSERT_FALSE(freedPattern(v)) << i;
      ASSERT_EQ(v, valueOf(i)) << i;
    }
    ShmLock lock;
    EXPECT_EQ(m->checkInvariants(), "");
    EXPECT_EQ(g_shmContext->getHeap()->checkInvariants(), "");
  }
  ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
  for (int i = 0; i < kSymbols; ++i) {
    double kind = 0, sub = 0;
    const std::int64_t t = kJan2008 + i * kDelta * 32768;
    m->getTimedValuesKind(Kind(257 + i), t, kDelta, 1, &kind);
    m->getTimedValuesSubKind(SubKind(32769 + i), t, kDelta, 1, &sub);
    ASSERT_EQ(sub, valueOf(i)) << i;
    ASSERT_EQ(kind, valueOf(i)) << i;
  }
}

// Folds read windows of many blocks while writes elsewhere keep the segment
// full: no value is read from a block after it was freed.
TEST_F(CapacityTest, FoldsUnderPressureReadNoFreedBlock) {
  ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
  // Enough series with blocks to fill the segment.
  for (int i = 0; i < 520; ++i) {
    const Kind k = m->registerKind(("F" + std::to_string(i)).c_str(), 0);
    m->setTimedValueKind(k, kJan2008 + i * kDelta * 32768, 2.0);
  }
  const Kind k = m->registerKind("FOLDED", 0);
  std::vector<SubKind> subs;
  for (int s = 0; s < 3; ++s)
    subs.push_back(m->registerSubKind(k, ("S" + std::to_string(s)).c_str(), 0));
  // Runs of times across a block boundary, so windows span two blocks.
  const std::int64_t boundary = (kJan2008 / (kDelta * 32768) + 1) * kDelta * 32768;
  for (int n = 0; n < 200; ++n) {
    const std::int64_t t = boundary - 100 * kDelta + n * kDelta;
    for (std::size_t s = 0; s < subs.size(); ++s)
      m->setTimedValueSubKind(subs[s], t, 1.0 + static_cast<double>(s));
  }
  std::vector<double> out(200);
  ASSERT_EQ(m->getTimedValuesKind(k, boundary - 100 * kDelta, kDelta, 200, out.data()), 200);
  for (double v : out) {
    ASSERT_FALSE(freedPattern(v));
    ASSERT_EQ(v, 1.0);  // the first sub-kind's value, with no kind value to offset it
  }
  ShmLock lock;
  EXPECT_EQ(m->checkInvariants(), "");
}

// Folds that run out of room in the middle start again once blocks are freed:
// the kind's values come out bit for bit as in a store with room to spare.
TEST_F(CapacityTest, FoldsRunAgainGiveWhatARoomyStoreGives) {
  const std::int64_t boundary = (kJan2008 / (kDelta * 32768) + 1) * kDelta * 32768;
  const auto run = [&](const std::string &path, int fillers) {
    std::vector<double> out(400);
    ManagerPtr m = Manager::getInstance(path.c_str(), kDelta);
    for (int i = 0; i < fillers; ++i) {
      const Kind k = m->registerKind(("F" + std::to_string(i)).c_str(), 0);
      m->setTimedValueKind(k, kJan2008 + (i + 2) * kDelta * 32768, 2.0);
    }
    const Kind k = m->registerKind("FOLDED", 0);
    std::vector<SubKind> subs;
    for (int s = 0; s < 4; ++s)
      subs.push_back(m->registerSubKind(k, ("S" + std::to_string(s)).c_str(), 0));
    for (int n = 0; n < 400; ++n) {
      const std::int64_t t = boundary - 200 * kDelta + n * kDelta;
      for (std::size_t s = 0; s < subs.size(); ++s) {
        // Values that differ per sub-kind and time, so offsets are not zero.
        m->setTimedValueSubKind(subs[s], t, 1.0 + static_cast<double>(s) * 0.37 + (n % 7) * 0.01);
      }
      if (n % 50 == 0) m->setTimedValueKind(k, t, 1.5);
    }
    m->getTimedValuesKind(k, boundary - 200 * kDelta, kDelta, 400, out.data());
    return out;
  };
  const std::vector<double> roomy = run(dir / "roomy", 0);
  const std::vector<double> pressed = run(dir / "pressed", 520);
  ASSERT_EQ(roomy.size(), pressed.size());
  for (std::size_t i = 0; i < roomy.size(); ++i)
    ASSERT_EQ(std::memcmp(&roomy[i], &pressed[i], sizeof(double)), 0) << i;
  attachtest::removeKernelObjects(dir / "roomy");
  attachtest::removeKernelObjects(dir / "pressed");
}

// Kinds whose sub-kinds together have more blocks than the segment holds: a
// fold reads every sub-kind without making its block, so every call returns
// (in a child, under a bound), and the kinds come out bit for bit as the
// plain model folds them.
TEST_F(CapacityTest, KindsWithMoreSubKindBlocksThanTheSegmentHoldsFoldAndReturn) {
  const struct {
    const char *what;
    bool folder;
    int subKinds, perKind;
  } sizes[] = {
      {"600 sub-kinds of one kind", true, 600, 600},
      {"560 sub-kinds in kinds of 250", true, 560, 250},
      {"400 sub-kinds of one kind, memory only", false, 400, 400},
  };
  for (const auto &size : sizes) {
    SCOPED_TRACE(size.what);
    // A store of its own: a folder another row saved would be read back.
    const std::string name = "folded" + std::to_string(&size - sizes);
    const std::string path = size.folder ? dir / name : attachtest::memoryStoreName(name);
    const pid_t child = test::forkAttachedChild([&] {
      ManagerPtr m = Manager::getInstance(path.c_str(), kDelta);
      std::vector<test::RefStore> refs;
      std::vector<Kind> kinds;
      int failures = 0;
      for (int i = 0; i < size.subKinds; ++i) {
        if (i % size.perKind == 0) {
          kinds.push_back(m->registerKind(("K" + std::to_string(kinds.size())).c_str(), 0));
          refs.emplace_back();
        }
        const SubKind s = m->registerSubKind(kinds.back(), ("S" + std::to_string(i)).c_str(), 0);
        test::RefStore &ref = refs.back();
        ref.subs.emplace_back();
        // Each at a time of its own: every fold reads every sub-kind.
        const std::int64_t t = kJan2008 + i * kDelta;
        const double v = 1.0 + i * 0.001 + (i % 7) * 0.25;
        m->setTimedValueSubKind(s, t, v);
        ref.setSub(ref.subs.size() - 1, t, v);
      }
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        std::vector<double> got(size.subKinds);
        if (m->getTimedValuesKind(kinds[k], kJan2008, kDelta, size.subKinds, got.data()) !=
            size.subKinds)
          return 2;
        refs[k].fold();
        for (int j = 0; j < size.subKinds; ++j) {
          const double want = refs[k].kind.get(kJan2008 + j * kDelta);
          if (std::memcmp(&got[j], &want, sizeof want) != 0) ++failures;
        }
      }
      ShmLock lock;
      return failures == 0 && m->checkInvariants().empty() ? 0 : 1;
    });
    EXPECT_EQ(test::waitChild(child), 0);
    attachtest::removeKernelObjects(path);
  }
}

// A store in memory only cannot write its blocks out: once the segment is
// full of changed blocks, a call that needs another fails, says so once, and
// changes nothing, instead of freeing and remaking blocks for ever.
TEST_F(CapacityTest, ACallThatCannotFitFailsAndSaysSo) {
  const ReportLines said;
  const std::string path = attachtest::memoryStoreName("full");
  {
    ManagerPtr m = Manager::getInstance(path.c_str(), kDelta);
    int written = 0;
    std::string failure;
    for (; written < 1000 && failure.empty(); ++written) {
      const Kind k = m->registerKind(("M" + std::to_string(written)).c_str(), 0);
      try {
        m->setTimedValueKind(k, kJan2008, 1.0);
      } catch (const std::bad_alloc &) {
        failure = "full";
        double v;
        m->getTimedValuesKind(k, kJan2008, kDelta, 1, &v);
        EXPECT_EQ(v, EMPTY_VALUE) << "the failed write left nothing";
      }
    }
    EXPECT_EQ(failure, "full") << written << " writes, none refused";
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("needs more shared memory than the store has"), std::string::npos);
    ShmLock lock;
    EXPECT_EQ(m->checkInvariants(), "");
  }
  attachtest::removeKernelObjects(path);
}

// A store that keeps refusing writes for want of memory says so once, not
// once per call, and again only once a write has gone through in between.
TEST_F(CapacityTest, AStoreThatKeepsRefusingSaysSoOncePerWant) {
  const ReportLines said;
  const std::string path = attachtest::memoryStoreName("refusing");
  {
    ManagerPtr m = Manager::getInstance(path.c_str(), kDelta);
    const auto refused = [&](const Kind &k) {
      try {
        m->setTimedValueKind(k, kJan2008, 1.0);
      } catch (const std::bad_alloc &) {
        return true;
      }
      return false;
    };
    Kind full;
    for (int i = 0; i < 1000 && full.id == 0; ++i) {
      const Kind k = m->registerKind(("M" + std::to_string(i)).c_str(), 0);
      if (refused(k)) full = k;
    }
    ASSERT_NE(full.id, 0) << "the segment never filled";
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(refused(full));
    EXPECT_EQ(said.size(), 1u);
    // A slot of a block already made needs no memory.
    m->setTimedValueKind(Kind(257), kJan2008 + kDelta, 2.0);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(refused(full));
    ASSERT_EQ(said.size(), 2u);
    for (const std::string &line : said)
      EXPECT_NE(line.find("needs more shared memory than the store has"), std::string::npos);
  }
  attachtest::removeKernelObjects(path);
}

// Memory pressure takes the block of the series used longest ago, found
// from the order of use without looking at the others; series with nothing
// to give leave the order until their next use.
TEST_F(CapacityTest, PressureTakesFromTheSeriesUsedLongestAgo) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "memory only");
    const std::string path = folder ? dir / "order" : attachtest::memoryStoreName("order");
    {
      ManagerPtr m = Manager::getInstance(path.c_str(), kDelta);
      std::vector<Kind> kinds;
      for (const char *name : {"A", "B", "C"}) {
        kinds.push_back(m->registerKind(name, 0));
        m->setTimedValueKind(kinds.back(), kJan2008, 1.0);
      }
      m->setTimedValueKind(kinds[0], kJan2008 + kDelta, 2.0);  // A used again, last
      ShmLock lock;
      ASSERT_EQ(m->checkInvariants(), "");
      Serie &a = *m->kindSeries[kinds[0]], &b = *m->kindSeries[kinds[1]];
      Serie &c = *m->kindSeries[kinds[2]];
      EXPECT_EQ(m->mostRecentUse, &a);
      EXPECT_EQ(m->leastRecentUse, &b);
      if (folder) {
        ASSERT_TRUE(m->freeLeastRecentBlock(StorePlace::openedOrNone()));
        EXPECT_TRUE(b.blocks.empty()) << "B was used longest ago";
        EXPECT_EQ(c.blocks.size(), 1u);
        EXPECT_EQ(m->leastRecentUse, &c) << "B, left without blocks, left the order";
      } else {
        // Changed blocks of a store in memory only cannot go: one search, then
        // none of them is looked at again until it is used.
        EXPECT_FALSE(m->freeLeastRecentBlock(StorePlace::openedOrNone()));
        EXPECT_EQ(m->mostRecentUse, nullptr);
        EXPECT_EQ(m->leastRecentUse, nullptr);
        EXPECT_EQ(a.blocks.size() + b.blocks.size() + c.blocks.size(), 3u);
      }
      EXPECT_EQ(m->checkInvariants(), "");
    }
    attachtest::removeKernelObjects(path);
  }
}

// A read of a range never written, however long, makes no block and no file.
TEST_F(CapacityTest, FarReadMakesNoBlockAndNoFile) {
  ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
  const Kind k = m->registerKind("FAR", 0);
  std::vector<double> out(1 << 20);
  ASSERT_EQ(m->getTimedValuesKind(k, 16000000000LL, kDelta, static_cast<std::int32_t>(out.size()),
                                  out.data()),
            static_cast<std::int32_t>(out.size()));
  for (double v : out) ASSERT_EQ(std::memcmp(&v, &out[0], sizeof v), 0);
  {
    ShmLock lock;
    EXPECT_TRUE(m->kindSeries.at(k)->blocks.empty());
  }
  m.reset();
  EXPECT_EQ(filesBelow(dir / "store"), std::vector<std::string>{"/manager.ser"});
}

}  // namespace
}  // namespace tarn
