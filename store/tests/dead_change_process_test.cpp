// A process killed at sampled points inside store calls, beside a second one
// that stays attached: the second never hangs, reads back every value either
// acknowledged, leaves sound heap and Manager behind, and the store opens
// again from its files.
//
// Two kinds of kill points: the n-th heap word an operation changes (the
// heap's own seam), and an instruction inside libstdc++'s rebalancing of a
// map (a breakpoint at its n-th entry, then every single step to its
// return). The sweeps here sample a few points per workload (heap words, or
// map entries each killed at every step); TARN_KILL_SWEEP=<points> samples
// as many as asked, for a wider run by hand.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "store/Recovery.h"
#include "store/tests/AttachTestSupport.h"
#include "tests/support/KernelObjects.h"
#include "tests/support/KillPoint.h"
#include "tests/support/Sweep.h"

namespace tarn {
namespace {

using attachtest::HelperProcess;
using attachtest::hexDouble;
using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kSpan = kDelta * 32768;

// One store call of the dying process.
struct Step {
  enum Op { kKind, kSub, kSet, kRelease, kGetKind } op;
  int owner;  // kSub, kGetKind: index of the kKind step; kSet: of its kSub step
  std::int64_t time;
  double value;
};
using Script = std::vector<Step>;

// Written by the dying process as each call returns: how many returned and
// the ids they gave. Shared with the test through an anonymous shared page.
struct Progress {
  std::atomic<int> done;
  std::atomic<std::uint64_t> words;
  int ids[256];
};

Script registrations() {
  Script s;
  for (int k = 0; k < 6; ++k) {
    const int kind = static_cast<int>(s.size());
    s.push_back({Step::kKind, 0, 0, 0});
    for (int i = 0; i < 3; ++i) s.push_back({Step::kSub, kind, 0, 0});
  }
  return s;
}

// Two sub-kinds of one kind, written at 40 times each: the kind folds when 32
// times wait, and erases them.
Script writesAndFolds() {
  Script s{{Step::kKind, 0, 0, 0}, {Step::kSub, 0, 0, 0}, {Step::kSub, 0, 0, 0}};
  for (int t = 0; t < 40; ++t)
    for (int sub : {1, 2}) s.push_back({Step::kSet, sub, 6000 + t * kDelta, sub * 100.0 + t});
  return s;
}

// Six blocks of one series: the fifth and sixth push the oldest out.
Script eviction() {
  Script s{{Step::kKind, 0, 0, 0}, {Step::kSub, 0, 0, 0}};
  for (int b = 0; b < 6; ++b) s.push_back({Step::kSet, 1, b * kSpan + 120, 7000.0 + b});
  return s;
}

Script writesThenRelease() {
  Script s = writesAndFolds();
  s.resize(20);
  s.push_back({Step::kRelease, 0, 0, 0});
  return s;
}

// Three blocks of one series: the third rotates the map of held blocks.
Script thirdBlock() {
  Script s{{Step::kKind, 0, 0, 0}, {Step::kSub, 0, 0, 0}};
  for (int b = 0; b < 3; ++b) s.push_back({Step::kSet, 1, b * kSpan + 120, 7100.0 + b});
  return s;
}

// One write under each of three kinds: the third kind's pending times
// rotate the map of pending times.
Script thirdPendingKind() {
  Script s;
  for (int k = 0; k < 3; ++k) {
    s.push_back({Step::kKind, 0, 0, 0});
    s.push_back({Step::kSub, 2 * k, 0, 0});
  }
  for (int k = 0; k < 3; ++k) s.push_back({Step::kSet, 2 * k + 1, 9000 + k * kDelta, 40.5 + k});
  return s;
}

// The same, then a read of the middle kind: its fold erases its pending
// times from a map of three.
Script foldOfTheMiddleKind() {
  Script s = thirdPendingKind();
  s.push_back({Step::kGetKind, 2, 0, 0});
  return s;
}

const char *const kNames = "KSX";

std::string nameOf(const Step &step, std::size_t index) {
  return std::string(1, kNames[step.op]) + "v" + std::to_string(index);
}

// The dying process: attaches and runs the script, noting each call that
// returns. Returns 0 when it ran to its end.
int runScript(const std::string &store, const Script &script, Progress *progress,
              std::uint64_t killWord) {
  setFileSyncForTesting(false);
  ManagerPtr manager = Manager::getInstance(store.c_str(), Time(kDelta));
  const std::uint64_t before = ShmHeap::wordsRecordedForTesting();
  if (killWord != 0) ShmHeap::setKillAtWordForTesting(killWord);
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step &step = script[i];
    int id = 0;
    switch (step.op) {
      case Step::kKind:
        id = manager->registerKind(nameOf(step, i).c_str(), Time(0)).id;
        break;
      case Step::kSub:
        id =
            manager
                ->registerSubKind(Kind(progress->ids[step.owner]), nameOf(step, i).c_str(), Time(0))
                .id;
        break;
      case Step::kSet:
        manager->setTimedValueSubKind(SubKind(progress->ids[step.owner]), Time(step.time),
                                      step.value);
        break;
      case Step::kRelease:
        manager.reset();
        break;
      case Step::kGetKind: {
        double value;
        manager->getTimedValuesKind(Kind(progress->ids[step.owner]), Time(0), Time(kDelta), 1,
                                    &value);
        break;
      }
    }
    progress->ids[i] = id;
    progress->done.store(static_cast<int>(i) + 1);
  }
  progress->words.store(ShmHeap::wordsRecordedForTesting() - before);
  manager.reset();
  return 0;
}

// Failures recorded so far in the running test: a trial that adds some failed.
int failuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// What one trial found.
enum class Outcome { kSound, kMended, kRetired };

class DeadChangeTest : public ::testing::Test {
 protected:
  DeadChangeTest() : store(dir / "store") {
    void *page =
        mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("no shared page");
    progress = new (page) Progress();
  }
  ~DeadChangeTest() override { munmap(progress, sizeof(Progress)); }

  void reset() {
    progress->done = 0;
    progress->words = 0;
    boost::filesystem::remove_all(dir / "store");
    attachtest::removeKernelObjects(store.str());
  }

  std::string attach() const { return "attach " + store.str() + " 60"; }

  // Attached to a new store, where it registers kind 257 and its sub-kind
  // 32769.
  void attachWithKindAndSubKind(HelperProcess &h) {
    h.ok(attach());
    h.ok("nosync");
    ASSERT_EQ(h.number("kind K 0"), 257);
    ASSERT_EQ(h.number("sub 257 A 0"), 32769);
  }

  // A new store with kind 257 and its sub-kind 32769, then the commands,
  // saved by its only process.
  void saveKindAndSubKind(const std::vector<std::string> &commands) {
    reset();
    HelperProcess first;
    attachWithKindAndSubKind(first);
    for (const std::string &command : commands) first.ok(command);
    ASSERT_EQ(first.finish(), 0);
  }

  // The survivor's own series: kind 257 and its sub-kind 32769, with values
  // written before the dying process starts.
  void startSurvivor(HelperProcess &survivor) {
    survivor.ok("stderr " + dir / "survivor-errors");
    survivor.ok(attach());
    survivor.ok("nosync");
    ASSERT_EQ(survivor.number("kind Base 0"), 257);
    ASSERT_EQ(survivor.number("sub 257 Base 0"), 32769);
    survivor.ok("fill 32769 600 100 1 0.5");
  }

  // Every value acknowledged so far, as "gets" commands and their answers.
  // folds: each kind has one sub-kind, written once at each time, so its
  // folded slot holds the sub-kind's value.
  std::map<std::string, std::string> acknowledged(const Script &script, bool base,
                                                  bool folds = false) const {
    std::map<std::string, std::string> expected;
    for (int i = 0; i < progress->done; ++i) {
      const Step &step = script[i];
      if (step.op != Step::kSet) continue;
      const std::string at = " " + std::to_string(step.time) + " 60 1";
      expected["gets " + std::to_string(progress->ids[step.owner]) + at] =
          "ok " + hexDouble(step.value);
      if (folds)
        expected["getk " + std::to_string(progress->ids[script[step.owner].owner]) + at] =
            "ok " + hexDouble(step.value);
    }
    if (base) {
      std::string values = "ok";
      for (int i = 0; i < 100; ++i) values += " " + hexDouble(1 + i * 0.5);
      expected["gets 32769 600 60 100"] = values;
    }
    return expected;
  }

  // Checks a process attached to the store after a kill; false with a
  // failure recorded when it is not sound. Sets retired when the store said
  // it was closed as damaged.
  bool readsBack(HelperProcess &h, const Script &script, bool base, bool &retired,
                 bool folds = false) {
    const int before = failuresSoFar();
    for (const auto &read : acknowledged(script, base, folds)) {
      const std::string got = h.call(read.first);
      if (got == "<no answer>") {
        ADD_FAILURE() << read.first << ": no answer (a hang)";
        return false;
      }
      if (got.find("damaged by a process that ended inside a change") != std::string::npos) {
        retired = true;
        return true;
      }
      EXPECT_EQ(got, read.second) << read.first;
      if (got != read.second) return false;
    }
    EXPECT_EQ(h.call("invariants"), "ok");
    EXPECT_EQ(h.call("heap"), "ok");
    return failuresSoFar() == before;
  }

  // After the kill: the survivor works on (a bound, not a timing: every call
  // answers within HelperProcess's limit), reads everything back, lets go,
  // and a new process finds everything in the files.
  Outcome afterKill(HelperProcess *survivor, const Script &script, const std::string &errors,
                    bool folds = false) {
    bool retired = false;
    if (survivor != nullptr) {
      for (int i = 0; i < 5; ++i) {
        const std::string got = survivor->call("sub 257 More" + std::to_string(i) + " 0");
        if (got == "<no answer>") {
          ADD_FAILURE() << "the survivor hangs";
          return Outcome::kSound;
        }
        if (got.find("damaged") != std::string::npos) {
          retired = true;
          break;
        }
        EXPECT_EQ(got.compare(0, 3, "ok "), 0) << got;
        if (got.compare(0, 3, "ok ") != 0) return Outcome::kSound;
        EXPECT_EQ(survivor->call("sets " + got.substr(3) + " 600 " + hexDouble(i)), "ok");
      }
      if (!retired && !readsBack(*survivor, script, true, retired, folds)) return Outcome::kSound;
      EXPECT_EQ(survivor->finish(), 0);
    }
    HelperProcess reader;
    reader.ok("stderr " + errors);
    reader.ok(attach());
    bool readerRetired = false;
    if (!retired) {
      readsBack(reader, script, survivor != nullptr, readerRetired, folds);
      EXPECT_FALSE(readerRetired);
    } else {
      EXPECT_EQ(reader.call("invariants"), "ok");
    }
    EXPECT_EQ(reader.finish(), 0);
    if (retired) return Outcome::kRetired;
    const std::string said =
        attachtest::readAll(errors) +
        (survivor != nullptr ? attachtest::readAll(dir / "survivor-errors") : "");
    return said.find("was mended") != std::string::npos ? Outcome::kMended : Outcome::kSound;
  }

  TempFolder dir;
  StorePath store;
  Progress *progress = nullptr;
};

struct Workload {
  const char *name;
  Script (*script)();
  bool survivor;  // another process stays attached throughout
};

const Workload kWorkloads[] = {
    {"registrations", registrations, true},
    {"writes and folds", writesAndFolds, true},
    {"eviction", eviction, true},
    {"a release", writesThenRelease, true},
    // Every holder killed: the next opener takes the store over.
    {"writes and folds, alone", writesAndFolds, false},
    {"eviction, alone", eviction, false},
    {"the last release", writesThenRelease, false},
};

TEST_F(DeadChangeTest, KilledAtAnyHeapWordTheOthersGoOnWithEveryValue) {
  int trials = 0, killed = 0, mended = 0, failed = 0;
  for (const Workload &w : kWorkloads) {
    SCOPED_TRACE(w.name);
    const Script script = w.script();
    // How many heap words the script changes, run once whole.
    reset();
    std::uint64_t words;
    {
      HelperProcess survivor;
      if (w.survivor) startSurvivor(survivor);
      const pid_t pid =
          test::forkChild([&] { return runScript(store.str(), script, progress, 0); });
      ASSERT_EQ(test::waitChild(pid), 0);
      words = progress->words;
      ASSERT_GT(words, 0u);
    }
    const int points = test::sweepSize("TARN_KILL_SWEEP", 12);
    for (int k = 0; k < points; ++k) {
      const std::uint64_t n = 1 + (words - 1) * k / (points > 1 ? points - 1 : 1);
      SCOPED_TRACE("heap word " + std::to_string(n) + " of " + std::to_string(words));
      reset();
      HelperProcess survivor;
      if (w.survivor) startSurvivor(survivor);
      if (HasFatalFailure()) return;
      const int before = failuresSoFar();
      const pid_t pid =
          test::forkChild([&] { return runScript(store.str(), script, progress, n); });
      const int status = test::waitChild(pid);
      ASSERT_NE(status, test::kTimedOut);
      ++trials;
      killed += status == 128 + SIGKILL;
      const Outcome outcome = afterKill(w.survivor ? &survivor : nullptr, script, dir / "errors");
      EXPECT_NE(outcome, Outcome::kRetired)
          << "a heap kill is always undone; said: " << attachtest::readAll(dir / "survivor-errors")
          << attachtest::readAll(dir / "errors");
      mended += outcome == Outcome::kMended;
      failed += failuresSoFar() != before;
    }
  }
  std::printf("heap word kills: %d trials, %d killed inside the call, %d mended, %d failed\n",
              trials, killed, mended, failed);
}

TEST_F(DeadChangeTest, KilledInsideAMapRebalanceTheOthersGoOn) {
  const std::string unsupported = test::killPointsUnsupported();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  const void *const entries[] = {
      test::definitionOf("_ZSt29_Rb_tree_insert_and_rebalancebPSt18_Rb_tree_node_baseS0_RS_"),
      test::definitionOf("_ZSt28_Rb_tree_rebalance_for_erasePSt18_Rb_tree_node_baseRS_")};
  int trials = 0, failed = 0, counts[3] = {0, 0, 0};
  for (const Workload &w : kWorkloads) {
    if (!w.survivor) continue;
    SCOPED_TRACE(w.name);
    const Script script = w.script();
    for (const void *entry : entries) {
      if (entry == nullptr) continue;
      reset();
      long hits;
      {
        HelperProcess survivor;
        startSurvivor(survivor);
        hits =
            test::countEntries(entry, [&] { return runScript(store.str(), script, progress, 0); });
      }
      if (hits <= 0) continue;
      // Entries sampled, each killed at every step to its return.
      const int points = test::sweepSize("TARN_KILL_SWEEP", 2);
      for (int k = 0; k < points; ++k) {
        const long nth = 1 + (hits - 1) * (k + 1) / points;
        const auto body = [&] { return runScript(store.str(), script, progress, 0); };
        long steps;
        {
          reset();
          HelperProcess survivor;
          startSurvivor(survivor);
          steps = test::stepsInCall(entry, nth, body);
        }
        ASSERT_GT(steps, 0);
        for (long step = 0; step <= steps; ++step) {
          SCOPED_TRACE("entry " + std::to_string(nth) + " of " + std::to_string(hits) + ", step " +
                       std::to_string(step) + " of " + std::to_string(steps));
          reset();
          HelperProcess survivor;
          startSurvivor(survivor);
          if (HasFatalFailure()) return;
          const test::KillOutcome killedAt = test::runAndKillAt({entry, nth, step}, body);
          ASSERT_NE(killedAt.status, test::kTimedOut);
          const int before = failuresSoFar();
          ++trials;
          ++counts[static_cast<int>(afterKill(&survivor, script, dir / "errors"))];
          failed += failuresSoFar() != before;
        }
      }
    }
  }
  std::printf("map rebalance kills: %d trials: %d sound, %d mended, %d retired, %d failed\n",
              trials, counts[0], counts[1], counts[2], failed);
}

// Every instruction of a rebalance that rotates, and the steps after it to
// the end of the change: an attach as the third holder (the attachments),
// the third block of a series (the held blocks), the third kind with
// pending times, and the fold that erases the middle one. After each kill
// nothing acknowledged is lost, no live holder is forgotten (the other one
// lets go, and the survivor's store must stay open under it), and every
// fold is complete.
TEST_F(DeadChangeTest, KilledAtEveryStepOfARotatingRebalanceNothingIsLost) {
  const std::string unsupported = test::killPointsUnsupported();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  const void *const insert =
      test::definitionOf("_ZSt29_Rb_tree_insert_and_rebalancebPSt18_Rb_tree_node_baseS0_RS_");
  const void *const erase =
      test::definitionOf("_ZSt28_Rb_tree_rebalance_for_erasePSt18_Rb_tree_node_baseRS_");
  ASSERT_NE(insert, nullptr);
  ASSERT_NE(erase, nullptr);
  const struct {
    const char *name;
    Script (*script)();
    const void *entry;
    bool otherHolder;  // a second holder besides the survivor
    bool folds;
  } cases[] = {
      {"an attach as the third holder", [] { return Script(); }, insert, true, false},
      {"the third block of a series", thirdBlock, insert, false, false},
      {"the third kind with pending times", thirdPendingKind, insert, false, true},
      {"the fold of the middle kind", foldOfTheMiddleKind, erase, false, true},
  };
  // Kills after the rebalance returns: the count, and the end of the record.
  const long tail = test::sweepSize("TARN_KILL_SWEEP", 0) > 0 ? 40 : 16;
  int trials = 0, failed = 0, counts[3] = {0, 0, 0};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Script script = c.script();
    // The entries of the last step (for the attach: of the attach itself).
    const auto body = [&](bool whole) {
      return [&, whole] {
        if (script.empty() && !whole) return 0;
        Script part = script;
        if (!whole) part.pop_back();
        return runScript(store.str(), part, progress, 0);
      };
    };
    const auto holders = [&](HelperProcess &survivor, HelperProcess &other) {
      startSurvivor(survivor);
      if (c.otherHolder) {
        other.ok("stderr " + dir / "other-errors");
        other.ok(attach());
        other.ok("nosync");
      }
    };
    long first, last;
    {
      reset();
      HelperProcess survivor, other;
      holders(survivor, other);
      first = test::countEntries(c.entry, body(false)) + 1;
    }
    {
      reset();
      HelperProcess survivor, other;
      holders(survivor, other);
      last = test::countEntries(c.entry, body(true));
    }
    ASSERT_GE(last, first) << "the last step rebalances nothing";
    for (long nth = first; nth <= last; ++nth) {
      long steps;
      {
        reset();
        HelperProcess survivor, other;
        holders(survivor, other);
        steps = test::stepsInCall(c.entry, nth, body(true));
      }
      ASSERT_GT(steps, 0);
      for (long step = 0; step <= steps + tail; ++step) {
        SCOPED_TRACE("entry " + std::to_string(nth) + ", step " + std::to_string(step) + " of " +
                     std::to_string(steps));
        reset();
        HelperProcess survivor, other;
        holders(survivor, other);
        if (HasFatalFailure()) return;
        const test::KillOutcome killedAt = test::runAndKillAt({c.entry, nth, step}, body(true));
        ASSERT_NE(killedAt.status, test::kTimedOut);
        const int before = failuresSoFar();
        ++trials;
        if (c.otherHolder) {
          EXPECT_EQ(other.finish(), 0);
          EXPECT_EQ(survivor.call("users"), "ok 1") << "the survivor is still counted";
        }
        ++counts[static_cast<int>(afterKill(&survivor, script, dir / "errors", c.folds))];
        failed += failuresSoFar() != before;
      }
    }
  }
  std::printf(
      "kills at every step of a rotating rebalance: %d trials: %d sound, %d mended, %d "
      "retired, %d failed\n",
      trials, counts[0], counts[1], counts[2], failed);
  EXPECT_EQ(counts[2], 0) << "a kill inside a map change is undone, never retired";
}

// A change a dead process left past mending: the store is closed for good.
// Every call on it fails and says what to do; a process that lets go of it
// and attaches again gets the store from its files, while another still
// holds the damaged one; what could be vouched for was saved.
TEST_F(DeadChangeTest, AStorePastMendingIsRetiredAndOpensAgainFromItsFiles) {
  saveKindAndSubKind({"sets 32769 600 " + hexDouble(1.5)});
  const std::string savedStore = attachtest::readAll(dir / "store/manager.ser");
  HelperProcess damaged, other;
  other.ok("stderr " + dir / "other-errors");
  for (HelperProcess *h : {&damaged, &other}) {
    h->ok(attach());
    h->ok("nosync");
  }
  damaged.ok("sets 32769 660 " + hexDouble(2.5));
  damaged.ok("damage");

  const std::string refused = other.call("sets 32769 720 " + hexDouble(3.5));
  EXPECT_NE(refused.find("damaged by a process that ended inside a change"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("let go of every handle"), std::string::npos) << refused;
  EXPECT_EQ(damaged.call("gets 32769 600 60 1").compare(0, 5, "error"), 0);
  EXPECT_EQ(attachtest::readAll(dir / "store/manager.ser"), savedStore)
      << "\"manager.ser\" stays as it was";
  const std::string said = attachtest::readAll(dir / "other-errors");
  EXPECT_NE(said.find("left it damaged"), std::string::npos) << said;

  // A new process opens the store from its files: the block that could be
  // vouched for was saved with the value written before the damage.
  HelperProcess fresh;
  fresh.ok(attach());
  EXPECT_EQ(fresh.call("gets 32769 600 60 2"), "ok " + hexDouble(1.5) + " " + hexDouble(2.5));
  EXPECT_EQ(fresh.call("invariants"), "ok");
  // The one that let go of the damaged store joins it.
  other.ok("release");
  EXPECT_EQ(other.call("context"), "ok 0");
  other.ok(attach());
  other.ok("sets 32769 720 " + hexDouble(3.5));
  EXPECT_EQ(fresh.call("gets 32769 720 60 1"), "ok " + hexDouble(3.5));
  EXPECT_EQ(damaged.call("gets 32769 600 60 1").compare(0, 5, "error"), 0) << "still refused";
  EXPECT_EQ(damaged.finish(), 0);
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(fresh.finish(), 0);

  HelperProcess last;
  last.ok(attach());
  EXPECT_EQ(last.call("gets 32769 600 60 3"),
            "ok " + hexDouble(1.5) + " " + hexDouble(2.5) + " " + hexDouble(3.5));
  EXPECT_EQ(last.call("invariants"), "ok");
  EXPECT_EQ(last.finish(), 0);
}

// The same left by its only holder: the next opener saves what can be
// vouched for and opens the store from its files in the same call.
TEST_F(DeadChangeTest, ALeftOverStorePastMendingOpensFromItsFiles) {
  saveKindAndSubKind({});
  {
    HelperProcess only;
    only.ok(attach());
    only.ok("nosync");
    only.ok("sets 32769 600 " + hexDouble(1.5));
    only.ok("damage");
    only.kill9();
  }
  HelperProcess next;
  next.ok("stderr " + dir / "errors");
  next.ok(attach());
  EXPECT_EQ(next.call("gets 32769 600 60 1"), "ok " + hexDouble(1.5));
  EXPECT_EQ(next.call("invariants"), "ok");
  EXPECT_EQ(next.finish(), 0);
  const std::string said = attachtest::readAll(dir / "errors");
  EXPECT_NE(said.find("left it damaged"), std::string::npos) << said;
}

// A retirer killed after it set the mark and before the store's names were
// all let go of: the next opener of the path finishes the retirement (writes
// what checks out, lets go of the names) and opens the store from its files
// in the same call, whether the damaged holder lives on or not; that holder,
// once it lets go, joins the new store.
TEST_F(DeadChangeTest, ARetirementWhoseRetirerWasKilledIsFinishedByTheNextOpener) {
  const std::string unsupported = test::killPointsUnsupported();
  if (!unsupported.empty()) GTEST_SKIP() << unsupported;
  const struct {
    const char *what;
    test::KillPoint point;
  } kills[] = {
      {"before it wrote a block", {test::functionEntry(&writeSoundBlocks), 1, 0}},
      {"before it let go of a name", {test::memberEntry(&ShmContext::forgetNames), 1, 0}},
      {"with the segment's name gone", {test::functionEntry(&ForgetObjectName), 2, 0}},
      {"with only the mutex's name left", {test::functionEntry(&ForgetObjectName), 3, 0}},
  };
  for (const auto &k : kills) {
    for (const bool holderLives : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (holderLives ? ", holder alive" : ", holder killed"));
      saveKindAndSubKind({"sets 32769 600 " + hexDouble(1.5)});
      HelperProcess damaged;
      damaged.ok("stderr " + dir / "damaged-errors");
      damaged.ok(attach());
      damaged.ok("nosync");
      damaged.ok("sets 32769 660 " + hexDouble(2.5));
      damaged.ok("damage");
      // The retirer: its attach judges the damage.
      const test::KillOutcome retirer = test::runAndKillAt(k.point, [&] {
        setFileSyncForTesting(false);
        ManagerPtr manager = Manager::getInstance(store.c_str(), Time(kDelta));
        return 0;
      });
      ASSERT_TRUE(retirer.killed) << "the retirer ended first";
      if (!holderLives) damaged.kill9();

      HelperProcess fresh;
      fresh.ok("stderr " + dir / "errors");
      EXPECT_EQ(fresh.call(attach()), "ok") << attachtest::readAll(dir / "errors");
      EXPECT_EQ(fresh.call("gets 32769 600 60 2"), "ok " + hexDouble(1.5) + " " + hexDouble(2.5));
      EXPECT_EQ(fresh.call("invariants"), "ok");
      if (holderLives) {
        EXPECT_EQ(damaged.call("gets 32769 600 60 1").compare(0, 5, "error"), 0);
        damaged.ok("release");
        damaged.ok(attach());
        damaged.ok("sets 32769 720 " + hexDouble(3.5));
        EXPECT_EQ(fresh.call("gets 32769 720 60 1"), "ok " + hexDouble(3.5));
        EXPECT_EQ(damaged.finish(), 0);
      }
      EXPECT_EQ(fresh.finish(), 0);
    }
  }
}

// A retired store keeps what checks out: where the Manager is sound and only
// the heap's figures are damaged, a sub-kind registered since the last save
// is saved with its value; where a map is damaged, "manager.ser" stays as it
// was, and the line says which series folders go aside, and where.
TEST_F(DeadChangeTest, ARetirementKeepsTheRegistrationsThatCheckOut) {
  const struct {
    const char *damage;
    bool registrationsKept;
  } cases[] = {{"damageheap", true}, {"damage", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.damage);
    saveKindAndSubKind({"sets 32769 600 " + hexDouble(1.5)});
    HelperProcess damaged, other;
    other.ok("stderr " + dir / "other-errors");
    for (HelperProcess *h : {&damaged, &other}) {
      h->ok(attach());
      h->ok("nosync");
    }
    ASSERT_EQ(damaged.number("sub 257 Since 0"), 32770);
    damaged.ok("sets 32770 600 " + hexDouble(4.5));
    damaged.ok(c.damage);
    EXPECT_NE(other.call("gets 32769 600 60 1").find("damaged by a process"), std::string::npos);
    const std::string said = attachtest::readAll(dir / "other-errors");
    EXPECT_NE(said.find("the blocks that could be checked are saved"), std::string::npos) << said;
    if (c.registrationsKept) {
      EXPECT_NE(said.find("and its registrations with them"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("1 series folder it wrote since its last save go aside to \"" +
                          dir / "store/aside\""),
                std::string::npos)
          << said;
    }
    EXPECT_EQ(damaged.finish(), 0);
    EXPECT_EQ(other.finish(), 0);

    HelperProcess fresh;
    fresh.ok(attach());
    EXPECT_EQ(fresh.call("gets 32769 600 60 1"), "ok " + hexDouble(1.5));
    if (c.registrationsKept) {
      EXPECT_EQ(fresh.call("sub 257 Since 0"), "ok 32770");
      EXPECT_EQ(fresh.call("gets 32770 600 60 1"), "ok " + hexDouble(4.5));
    } else {
      EXPECT_EQ(fresh.call("gets 32770 600 60 1").compare(0, 5, "error"), 0);
    }
    EXPECT_EQ(fresh.call("invariants"), "ok");
    EXPECT_EQ(fresh.finish(), 0);
  }
}

// A holder of another pid namespace, which cannot be judged from here, that
// dies without letting go: the survivor, once it is the segment's only
// holder, counts it off, so its last release saves the store and lets go of
// every object of the path.
TEST_F(DeadChangeTest, AHolderOfAnotherPidNamespaceThatDiedDoesNotKeepTheStoreOpen) {
  reset();
  HelperProcess survivor;
  attachWithKindAndSubKind(survivor);
  if (HasFatalFailure()) return;
  const pid_t outer = test::forkChild([&] {
    if (::unshare(CLONE_NEWPID) != 0) return 77;
    const pid_t inner = ::fork();
    if (inner < 0) return 98;
    if (inner == 0) {
      ManagerPtr manager = Manager::getInstance(store.c_str(), Time(kDelta));
      manager->setTimedValueSubKind(SubKind(32769), Time(600), 6.5);
      ::_exit(0);  // gone without letting go
    }
    return test::waitChild(inner);
  });
  const int outcome = test::waitChild(outer);
  if (outcome == 77) GTEST_SKIP() << "no pid namespace can be made here";
  ASSERT_EQ(outcome, 0);
  EXPECT_EQ(survivor.call("gets 32769 600 60 1"), "ok " + hexDouble(6.5));
  EXPECT_EQ(survivor.finish(), 0);
  EXPECT_FALSE(test::hasStoreObjects(store.str())) << "the last release let go of the store";
  HelperProcess reader;
  reader.ok(attach());
  EXPECT_EQ(reader.call("gets 32769 600 60 1"), "ok " + hexDouble(6.5));
  EXPECT_EQ(reader.finish(), 0);
}

}  // namespace
}  // namespace tarn
