// What survives a process that dies: inside a save, while an evicted block is
// written (beside another holder, or as the only one), idle, and after a
// reboot once a checkpoint ran.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::fileExists;
using attachtest::HelperProcess;
using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kSpan = kDelta * 32768;
// Two sub-kinds (32769, 32770), values in blocks 0 and 1 of each.
const std::int64_t kTimes[] = {kDelta * 10, kSpan + kDelta * 20};

// The value a generation writes: it names its series, its slot and itself,
// so a value read back under another series or from a torn file shows.
double valueOf(int sub, int slot, int generation) {
  return sub * 1000.0 + slot + generation / 10.0;
}

class DurabilityTest : public ::testing::Test {
 protected:
  std::string attach() const { return "attach " + store.str() + " 60"; }

  // Registers the store's series and writes one generation of values.
  void write(HelperProcess &h, int generation) {
    h.ok(attach());
    h.ok("nosync");
    ASSERT_EQ(h.number("kind K 0"), 257);
    for (int sub : {32769, 32770}) {
      ASSERT_EQ(h.number("sub 257 S" + std::to_string(sub) + " 0"), sub);
      for (int slot = 0; slot < 2; ++slot)
        h.ok("sets " + std::to_string(sub) + " " + std::to_string(kTimes[slot]) + " " +
             attachtest::hexDouble(valueOf(sub, slot, generation)));
    }
  }

  // The generation each value came back as, or -1 for one that is wrong.
  std::vector<int> generations(HelperProcess &h) {
    h.ok(attach());
    std::vector<int> found;
    for (int sub : {32769, 32770}) {
      h.number("sub 257 S" + std::to_string(sub) + " 0");
      for (int slot = 0; slot < 2; ++slot) {
        const std::vector<double> v =
            h.values("gets " + std::to_string(sub) + " " + std::to_string(kTimes[slot]) + " 60 1");
        int generation = -1;
        for (int g : {1, 2})
          if (v.size() == 1 && v[0] == valueOf(sub, slot, g)) generation = g;
        found.push_back(generation);
      }
    }
    return found;
  }

  TempFolder dir;
  StorePath store{dir / "store"};
};

// The last release is ended at every step of every file of its save. The
// folder then holds every file old or new and whole, and no value under
// another series; taken over instead, the segment gives every new value.
TEST_F(DurabilityTest, SaveInterruptedAnywhereLeavesWholeFilesAndATakeover) {
  const std::vector<std::string> files = {"series/32769/1970_01_01_00_00_00.ser",
                                          "series/32770/1970_01_23_18_08_00.ser", "manager.ser"};
  const std::vector<std::string> steps = {"write 0", "write 100", "write 40000",
                                          "sync",    "rename",    "renamed"};
  for (const bool takeOver : {false, true}) {
    for (const std::string &file : files) {
      for (const std::string &step : steps) {
        if (file == "manager.ser" && step == "write 40000") continue;
        SCOPED_TRACE(file + " " + step + (takeOver ? " taken over" : " from files"));
        boost::filesystem::remove_all(dir / "store");
        {
          HelperProcess first;
          write(first, 1);
          ASSERT_EQ(first.finish(), 0);
        }
        HelperProcess second;
        write(second, 2);
        const std::string name = step.substr(0, step.find(' '));
        const std::string byte = step.size() > name.size() ? step.substr(name.size()) : "";
        second.ok("die " + name + " " + file + byte);
        EXPECT_EQ(second.call("release"), "<helper ended>");
        second.kill9();
        if (!takeOver) attachtest::removeKernelObjects(store.str());  // as after a reboot

        HelperProcess reader;
        const std::vector<int> found = generations(reader);
        for (int g : found) EXPECT_NE(g, -1);
        if (takeOver) {
          EXPECT_EQ(found, std::vector<int>(4, 2));
        }
        EXPECT_EQ(reader.finish(), 0);
      }
    }
  }
}

// Every holder killed while idle: the next process takes the segment over
// and reads back every acknowledged value, and its release saves them.
TEST_F(DurabilityTest, EveryHolderKilledWhileIdleIsTakenOver) {
  {
    HelperProcess a, b;
    write(a, 1);
    b.ok(attach());
    b.ok("sets 32769 " + std::to_string(kTimes[0]) + " " +
         attachtest::hexDouble(valueOf(32769, 0, 2)));
    a.kill9();
    b.kill9();
  }
  HelperProcess next;
  std::vector<int> found = generations(next);
  EXPECT_EQ(found, (std::vector<int>{2, 1, 1, 1}));
  EXPECT_EQ(next.call("invariants"), "ok");
  EXPECT_EQ(next.finish(), 0);
  attachtest::removeKernelObjects(store.str());
  HelperProcess fromFiles;
  EXPECT_EQ(generations(fromFiles), (std::vector<int>{2, 1, 1, 1}));
  EXPECT_EQ(fromFiles.finish(), 0);
}

// A block evicted while another holder keeps the store: a kill while its
// file is written loses nothing, since the block left memory only after.
TEST_F(DurabilityTest, KillWhileAnEvictedBlockIsWrittenLosesNothing) {
  HelperProcess survivor, writer;
  write(survivor, 1);
  writer.ok(attach());
  writer.ok("nosync");
  writer.ok("die write 32769/1970_01_01_00_00_00.ser 1000");
  // Blocks 2 to 5 push block 0 out of memory.
  for (int b = 2; b < 6; ++b) {
    const std::string reply =
        writer.call("sets 32769 " + std::to_string(b * kSpan) + " " + attachtest::hexDouble(b));
    if (reply != "ok") break;
  }
  writer.kill9();
  EXPECT_EQ(survivor.finish(), 0);
  attachtest::removeKernelObjects(store.str());
  HelperProcess reader;
  EXPECT_EQ(generations(reader), std::vector<int>(4, 1));
  EXPECT_EQ(reader.values("gets 32769 " + std::to_string(2 * kSpan) + " 60 1"),
            std::vector<double>{2.0});
  EXPECT_EQ(reader.finish(), 0);
}

// The only holder dies inside a write call, while the block it pushes out of
// memory is written: the segment, left mid-change, is not taken over. The next
// process says so on stderr and opens the store from its files, each old or
// new and whole. A series folder the saved "manager.ser" does not name (the
// dead session registered it) is set aside, so the next series given its id
// reads nothing of it.
TEST_F(DurabilityTest, OnlyHolderKilledInsideAChangeIsTakenOverWithEveryAnsweredCall) {
  // 32769 is named by the saved store; 32771 is registered by the dying session.
  const int evictedSeries[] = {32769, 32771};
  const std::vector<std::string> steps = {"write 0", "write 1000", "sync", "rename", "renamed"};
  for (const int evicted : evictedSeries) {
    for (const std::string &step : steps) {
      const std::string file = std::to_string(evicted) + "/1970_01_01_00_00_00.ser";
      SCOPED_TRACE(file + " " + step);
      boost::filesystem::remove_all(dir / "store");
      {
        HelperProcess first;
        write(first, 1);
        ASSERT_EQ(first.finish(), 0);
      }
      {
        HelperProcess holder;
        write(holder, 2);
        ASSERT_EQ(holder.number("sub 257 New 0"), 32771);
        const std::string name = step.substr(0, step.find(' '));
        holder.ok("die " + name + " " + file + step.substr(name.size()));
        // The fifth block of the series in use pushes block 0 out.
        std::string reply = "ok";
        for (int b = evicted == 32769 ? 2 : 0; b < 5 && reply == "ok"; ++b) {
          reply = holder.call("sets " + std::to_string(evicted) + " " +
                              std::to_string(b * kSpan + kTimes[0]) + " " +
                              attachtest::hexDouble(evicted + b));
        }
        EXPECT_EQ(reply, "<helper ended>");
        holder.kill9();
      }

      const std::string errors = dir / "reader-errors";
      HelperProcess reader;
      reader.ok("stderr " + errors);
      // Every call the holder saw answered is there; the one it died in is
      // the eviction of block 0, whose file is old or new and whole.
      EXPECT_EQ(generations(reader), (std::vector<int>{2, 2, 2, 2}));
      for (int b = evicted == 32769 ? 2 : 0; b < 4; ++b)
        EXPECT_EQ(reader.values("gets " + std::to_string(evicted) + " " +
                                std::to_string(b * kSpan + kTimes[0]) + " 60 1"),
                  std::vector<double>{static_cast<double>(evicted + b)});
      EXPECT_EQ(reader.number("sub 257 New 0"), 32771);
      EXPECT_EQ(reader.call("invariants"), "ok");
      EXPECT_EQ(reader.finish(), 0);

      const std::string said = attachtest::readAll(errors);
      EXPECT_NE(said.find("was taken over"), std::string::npos) << said;
      EXPECT_NE(said.find("a process ended inside a change of the store"), std::string::npos)
          << said;
      EXPECT_EQ(said.find("is not named by the saved store"), std::string::npos) << said;
    }
  }
}

// A checkpoint puts what changed on disk while the store stays attached: all
// killed and the segment gone, as after a reboot, the values come back.
TEST_F(DurabilityTest, CheckpointKeepsValuesThroughAReboot) {
  {
    HelperProcess h;
    h.ok("clock 1000");
    write(h, 1);
    EXPECT_FALSE(fileExists(dir / "store/manager.ser"));
    h.ok("clock 1061");
    h.ok("users");  // no store call: the users count goes around the store
    EXPECT_FALSE(fileExists(dir / "store/manager.ser"));
    h.number("kind K 0");  // the first call after the bound writes a checkpoint
    EXPECT_TRUE(fileExists(dir / "store/manager.ser"));
    h.kill9();
  }
  attachtest::removeKernelObjects(store.str());
  HelperProcess reader;
  EXPECT_EQ(generations(reader), std::vector<int>(4, 1));
  EXPECT_EQ(reader.finish(), 0);
}

// A full disk at the last release: the previous files stay as they were,
// and the values wait in the segment for the next user to save them.
TEST_F(DurabilityTest, FullDiskAtReleaseKeepsThePreviousFilesAndTheValues) {
  {
    HelperProcess first;
    write(first, 1);
    ASSERT_EQ(first.finish(), 0);
  }
  const std::string before = attachtest::readAll(dir / "store/manager.ser");
  {
    HelperProcess second;
    write(second, 2);
    second.ok("full .ser");
    EXPECT_EQ(second.finish(), 0);
  }
  EXPECT_EQ(attachtest::readAll(dir / "store/manager.ser"), before);
  HelperProcess next;
  EXPECT_EQ(generations(next), std::vector<int>(4, 2));
  EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace tarn
