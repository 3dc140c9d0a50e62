// Attaching and releasing across real processes, including one killed while
// it holds the store.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::fileExists;
using attachtest::filesBelow;
using attachtest::HelperProcess;
using attachtest::hexDouble;
using attachtest::sameBits;
using attachtest::StorePath;
using test::TempFolder;

constexpr int kCount = 50;

std::vector<double> ramp(double first, double step) {
  std::vector<double> v;
  for (int i = 0; i < kCount; ++i) v.push_back(first + i * step);
  return v;
}

::testing::AssertionResult sameValues(const std::vector<double> &got,
                                      const std::vector<double> &expected) {
  if (got.size() != expected.size()) {
    return ::testing::AssertionFailure() << got.size() << " values instead of " << expected.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!sameBits(got[i], expected[i])) {
      return ::testing::AssertionFailure() << "value " << i << ": " << hexDouble(got[i])
                                           << " instead of " << hexDouble(expected[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : store(dir / "store") {}
  std::string attach(int delta = 60) {
    return "attach " + store.str() + " " + std::to_string(delta);
  }
  std::string storeFile() const { return dir / "store/manager.ser"; }

  TempFolder dir;
  StorePath store;
};

TEST_F(ProcessTest, TheLastOfTwoWritersWritesTheStoreAndAThirdReadsItBack) {
  std::vector<double> kindValues;
  {
    HelperProcess first, second;
    first.ok(attach());
    second.ok(attach());
    EXPECT_EQ(first.number("users"), 2);
    EXPECT_EQ(first.number("kind K 0"), 257);
    EXPECT_EQ(second.number("kind K 0"), 257);
    EXPECT_EQ(first.number("sub 257 A 0"), 32769);
    EXPECT_EQ(second.number("sub 257 B 0"), 32770);
    first.ok("fill 32769 6000 50 1.5 0.25");
    second.ok("fill 32770 6000 50 100 -0.5");
    second.ok("setk 257 60 " + hexDouble(3.25));
    EXPECT_TRUE(sameValues(second.values("gets 32769 6000 60 50"), ramp(1.5, 0.25)))
        << "a value written by one process is read by the other";
    kindValues = second.values("getk 257 6000 60 50");
    EXPECT_EQ(first.call("invariants"), "ok");

    EXPECT_EQ(first.finish(), 0);
    EXPECT_FALSE(fileExists(storeFile())) << "the first to leave does not write the store";
    EXPECT_EQ(second.number("users"), 1);
    EXPECT_EQ(second.finish(), 0);
  }
  EXPECT_TRUE(fileExists(storeFile()));
  const std::vector<std::string> files = filesBelow(dir / "store");
  for (const char *folder : {"/series/257/", "/series/32769/", "/series/32770/"}) {
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&](const std::string &f) { return f.find(folder) == 0; }))
        << "no block file in " << folder;
  }

  HelperProcess third;
  third.ok(attach());
  EXPECT_EQ(third.number("users"), 1);
  EXPECT_EQ(third.number("kind K 0"), 257);
  EXPECT_EQ(third.number("sub 257 A 0"), 32769);
  EXPECT_EQ(third.number("sub 257 B 0"), 32770);
  EXPECT_TRUE(sameValues(third.values("gets 32769 6000 60 50"), ramp(1.5, 0.25)));
  EXPECT_TRUE(sameValues(third.values("gets 32770 6000 60 50"), ramp(100, -0.5)));
  EXPECT_TRUE(sameValues(third.values("getk 257 6000 60 50"), kindValues));
  EXPECT_TRUE(sameValues(third.values("getk 257 60 60 1"), {3.25}));
  EXPECT_EQ(third.number("kind L 0"), 258) << "ids go on";
  EXPECT_EQ(third.number("sub 257 C 0"), 32771);
  EXPECT_EQ(third.call("invariants"), "ok");
  EXPECT_EQ(third.finish(), 0);
}

// Which block files were found missing lives with the series in the shared
// segment: a block another process made and wrote to its file since is read
// from that file here.
TEST_F(ProcessTest, ABlockFileAnotherProcessWroteIsReadHere) {
  const std::int64_t span = 60 * 32768;
  ManagerPtr m = Manager::getInstance(store.c_str(), 60);
  const Kind k = m->registerKind("K", 0);
  double v;
  m->getTimedValuesKind(k, span, 60, 1, &v);
  const std::uint64_t before = fileLookups();
  m->getTimedValuesKind(k, span, 60, 1, &v);
  EXPECT_EQ(fileLookups(), before) << "block 1 is known to have no file";

  HelperProcess other;
  other.ok(attach());
  ASSERT_EQ(other.number("kind K 0"), k.id);
  other.ok("setk 257 " + std::to_string(span) + " " + hexDouble(2.5));
  for (int b = 2; b < 6; ++b) other.ok("setk 257 " + std::to_string(b * span) + " " + hexDouble(1));
  {
    ShmLock lock;
    ASSERT_EQ(m->kindSeries[k]->blocks.count(span), 0u) << "block 1 is still held";
  }
  m->getTimedValuesKind(k, span, 60, 1, &v);
  EXPECT_EQ(v, 2.5);
  EXPECT_EQ(other.finish(), 0);
}

TEST_F(ProcessTest, AProcessStaysBoundToItsFirstPath) {
  StorePath other(dir / "other");
  HelperProcess first, second;
  first.ok(attach());
  second.ok(attach());
  first.ok("release");
  EXPECT_EQ(second.number("users"), 1);
  // Its own attachments have ended, but the store is still open elsewhere.
  EXPECT_EQ(first.call("attach " + other.str() + " 60"),
            "error shm already exists with different path");
  first.ok(attach());
  EXPECT_EQ(second.number("users"), 2);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

TEST_F(ProcessTest, AKilledProcessDoesNotKeepTheStoreFromBeingWritten) {
  {
    HelperProcess killed, survivor;
    killed.ok(attach());
    survivor.ok(attach());
    EXPECT_EQ(killed.number("kind K 0"), 257);
    EXPECT_EQ(killed.number("sub 257 A 0"), 32769);
    killed.ok("fill 32769 6000 50 1.5 0.25");
    EXPECT_EQ(survivor.number("sub 257 B 0"), 32770);
    survivor.ok("fill 32770 6000 50 100 -0.5");
    killed.kill9();

    survivor.ok(attach());
    EXPECT_EQ(survivor.number("users"), 2) << "the dead process's attachment was counted off";
    EXPECT_EQ(survivor.call("invariants"), "ok");
    survivor.ok("release");
    EXPECT_FALSE(fileExists(storeFile()));
    EXPECT_EQ(survivor.finish(), 0);
  }
  EXPECT_TRUE(fileExists(storeFile())) << "the last live process wrote the store";

  HelperProcess reader;
  reader.ok(attach());
  EXPECT_EQ(reader.number("sub 257 A 0"), 32769);
  EXPECT_TRUE(sameValues(reader.values("gets 32769 6000 60 50"), ramp(1.5, 0.25)));
  EXPECT_TRUE(sameValues(reader.values("gets 32770 6000 60 50"), ramp(100, -0.5)));
  EXPECT_EQ(reader.call("invariants"), "ok");
  EXPECT_EQ(reader.finish(), 0);
}

// A process without attachments keeps the segment mapped; when the only
// attachments left belong to a process that died, the next getInstance counts
// them off before its own.
TEST_F(ProcessTest, AnAttachmentFindingOnlyDeadOnesCountsThemOff) {
  HelperProcess idle, killed;
  idle.ok(attach());
  killed.ok(attach());
  EXPECT_EQ(killed.number("kind K 0"), 257);
  EXPECT_EQ(killed.number("sub 257 A 0"), 32769);
  killed.ok("fill 32769 6000 50 1.5 0.25");
  idle.ok("release");
  killed.kill9();

  idle.ok(attach());
  EXPECT_EQ(idle.number("users"), 1);
  EXPECT_TRUE(sameValues(idle.values("gets 32769 6000 60 50"), ramp(1.5, 0.25)));
  EXPECT_EQ(idle.call("invariants"), "ok");
  EXPECT_EQ(idle.finish(), 0);
  EXPECT_TRUE(fileExists(storeFile()));
}

// The same, but the attachment fails: the store nobody holds any more is
// closed and written rather than left behind in the segment.
// A store only the dead held, met by an attachment of another delta.
TEST_F(ProcessTest, AMismatchedAttachmentSavesAStoreOnlyTheDeadHeld) {
  HelperProcess idle, killed;
  idle.ok(attach());
  killed.ok(attach());
  EXPECT_EQ(killed.number("kind K 0"), 257);
  EXPECT_EQ(killed.number("sub 257 A 0"), 32769);
  killed.ok("fill 32769 6000 50 1.5 0.25");
  idle.ok("release");
  killed.kill9();

  // Saved and closed, then opened from its files, whose delta replaces the
  // one asked for, as for any closed store.
  idle.ok(attach(30));
  EXPECT_TRUE(fileExists(storeFile()));
  idle.ok(attach());
  EXPECT_EQ(idle.number("users"), 2);
  EXPECT_TRUE(sameValues(idle.values("gets 32769 6000 60 50"), ramp(1.5, 0.25)));
  EXPECT_EQ(idle.call("invariants"), "ok");
  EXPECT_EQ(idle.finish(), 0);
}

// A holder that dies inside a change (here while an evicted block is written)
// leaves the change mark set; the survivor goes on, and its next change clears
// the mark, so that once it is killed too the store is still taken over.
TEST_F(ProcessTest, ASurvivorsChangeClearsTheMarkADeadHolderLeft) {
  HelperProcess survivor, dying;
  survivor.ok(attach());
  EXPECT_EQ(survivor.number("kind K 0"), 257);
  EXPECT_EQ(survivor.number("sub 257 A 0"), 32769);
  dying.ok(attach());
  dying.ok("nosync");
  dying.ok("die write 32769/1970_01_01_00_00_00.ser 0");
  const std::int64_t span = 60 * 32768;
  for (int b = 0; b < 6; ++b) {
    if (dying.call("sets 32769 " + std::to_string(b * span) + " 0x1p+0") != "ok") break;
  }
  dying.kill9();
  survivor.ok("sets 32769 60 0x1.8p+1");
  EXPECT_EQ(survivor.call("invariants"), "ok");
  survivor.kill9();

  HelperProcess next;
  next.ok(attach());
  // Taken over: the survivor's value is back although nothing was saved.
  EXPECT_EQ(next.values("gets 32769 60 60 1"), std::vector<double>{3.0});
  EXPECT_EQ(next.call("invariants"), "ok");
  EXPECT_FALSE(fileExists(storeFile()));
  EXPECT_EQ(next.finish(), 0);
}

struct Attempt {
  int reached = 0, succeeded = 0, published = 0, users = 0;
};

Attempt attempt(HelperProcess &helper, const std::string &store, long n) {
  std::istringstream in(helper.ok("attempt " + store + " " + std::to_string(n)));
  Attempt a;
  in >> a.reached >> a.succeeded >> a.published >> a.users;
  return a;
}

// Every process allocation of getInstance fails in turn (the helper replaces
// operator new), the count block of the ManagerPtr last among them: a failed
// attachment is no attachment, and a Manager it created is not left behind.
TEST_F(ProcessTest, AllocationFailuresInGetInstanceLeaveTheCountBalanced) {
  HelperProcess maker, keeper;
  keeper.ok(attach());
  keeper.ok("kind K 0");
  keeper.ok("release");  // "manager.ser" now exists and is read at each creation
  long reached = 0;
  for (long n = 1; n < 100000; ++n) {
    // The maker keeps its context because the keeper closes the store.
    keeper.ok(attach());
    maker.ok(attach());
    maker.ok("release");
    keeper.ok("release");
    ASSERT_EQ(maker.ok("context"), "1");
    const Attempt a = attempt(maker, store.str(), n);
    if (!a.succeeded) {
      ASSERT_EQ(a.published, 0) << "allocation " << n;
    }
    ASSERT_EQ(a.users, 1) << "allocation " << n;
    ASSERT_EQ(maker.ok("context"), "0") << "allocation " << n << ": the last release ends it";
    if (!a.reached) break;
    ++reached;
  }
  EXPECT_GT(reached, 2);
  for (long n = 1; n < 100000; ++n) {
    maker.ok(attach());
    const Attempt a = attempt(maker, store.str(), n);
    ASSERT_EQ(a.published, 1);
    ASSERT_EQ(a.users, 2) << "allocation " << n;
    ASSERT_EQ(maker.call("invariants"), "ok") << "allocation " << n;
    maker.ok("release");
    ASSERT_EQ(maker.ok("context"), "0");
    if (!a.reached) break;
  }
  EXPECT_EQ(maker.finish(), 0);
  EXPECT_EQ(keeper.finish(), 0);
}

}  // namespace
}  // namespace tarn
