// Children killed at a chosen instruction: entries counted, kills landing
// where asked, and the child's own run otherwise left as it would be untraced.
#include <bits/stl_tree.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>

#include "tests/support/KillPoint.h"

namespace {

using namespace std::chrono_literals;
using tarn::test::countEntries;
using tarn::test::definitionOf;
using tarn::test::functionEntry;
using tarn::test::KillOutcome;
using tarn::test::KillPoint;
using tarn::test::memberEntry;
using tarn::test::runAndKillAt;

using Words = volatile std::uint64_t *;

TARN_KILL_POINT_TARGET void mark(Words counter) {
  ++*counter;
}

// The count after the call keeps the recursion a real one.
TARN_KILL_POINT_TARGET void nest(Words counter, int depth) {
  if (depth > 0) nest(counter, depth - 1);
  ++*counter;
}

TARN_KILL_POINT_TARGET void fill(Words words, int count, std::uint64_t value) {
  for (int i = 0; i < count; ++i) words[i] = value;
}

class Ledger {
 public:
  TARN_KILL_POINT_TARGET void add(Words total) { *total += step_; }
  virtual ~Ledger() = default;
  virtual void reset() {}

 private:
  std::uint64_t step_ = 1;
};

Words g_handled;  // where the signal handlers count, in the shared page
void countSignal(int sig) {
  ++g_handled[sig];
}

// A page the test and its children share, so what a child did before it
// died can be read; and no child may be left unreaped, whatever the path.
class KillPointTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kPage = 4096;

  void SetUp() override {
    if (const std::string why = tarn::test::killPointsUnsupported(); !why.empty())
      GTEST_SKIP() << why;
    void *page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    words = static_cast<Words>(page);
    g_handled = words + 256;
  }
  void TearDown() override {
    if (words) ::munmap(const_cast<std::uint64_t *>(words), kPage);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  void clear() {
    for (std::size_t i = 0; i < kPage / sizeof *words; ++i) words[i] = 0;
  }

  Words words = nullptr;
};

TEST_F(KillPointTest, CountsEveryEntryAndLeavesTheRunAsItWas) {
  struct Case {
    int calls, depth;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{5, 0}, Case{3, 4}}) {
    SCOPED_TRACE(testing::Message() << c.calls << " calls, " << c.depth << " deep");
    clear();
    const long expected = c.calls * (c.depth + 1);
    EXPECT_EQ(countEntries(functionEntry(&nest),
                           [&] {
                             for (int i = 0; i < c.calls; ++i) nest(words, c.depth);
                             return 0;
                           }),
              expected);
    EXPECT_EQ(words[0], static_cast<std::uint64_t>(expected));
  }
}

TEST_F(KillPointTest, KillsAtTheNthEntryOrReportsTheEndBeforeIt) {
  struct Case {
    int calls;
    long nth;
  };
  for (const Case c : {Case{3, 1}, Case{3, 3}, Case{3, 4}, Case{0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.calls << " calls, entry " << c.nth);
    clear();
    const KillOutcome outcome = runAndKillAt({functionEntry(&mark), c.nth, 0}, [&] {
      for (int i = 0; i < c.calls; ++i) mark(words);
      return 7;
    });
    if (c.nth <= c.calls) {
      EXPECT_TRUE(outcome.killed);
      ASSERT_TRUE(WIFSIGNALED(outcome.status));
      EXPECT_EQ(WTERMSIG(outcome.status), SIGKILL);
      EXPECT_EQ(outcome.entriesSeen, c.nth);
      EXPECT_EQ(words[0], static_cast<std::uint64_t>(c.nth - 1));
    } else {
      EXPECT_FALSE(outcome.killed);
      EXPECT_EQ(tarn::test::exitCode(outcome.status), 7);
      EXPECT_EQ(outcome.entriesSeen, c.calls);
      EXPECT_EQ(words[0], static_cast<std::uint64_t>(c.calls));
    }
  }
}

// Three blocks written one word at a time, killed in the second call: steps
// further on must leave one more written word of the second block at most.
TEST_F(KillPointTest, EachStepFurtherLeavesAtMostOneMoreWrite) {
  constexpr int kBlock = 8;
  constexpr std::size_t kDone = 100;
  const auto body = [&] {
    for (int b = 0; b < 3; ++b) fill(words + b * kBlock, kBlock, b + 1);
    words[kDone] = 1;
    return 0;
  };
  std::set<int> prefixes;
  int last = 0;
  for (long steps = 0; last < kBlock && steps < 20000; ++steps) {
    SCOPED_TRACE(testing::Message() << steps << " steps");
    clear();
    const KillOutcome outcome = runAndKillAt({functionEntry(&fill), 2, steps}, body);
    ASSERT_TRUE(outcome.killed);
    int written = 0;
    while (written < kBlock && words[kBlock + written] == 2) ++written;
    for (int i = 0; i < kBlock; ++i) {
      EXPECT_EQ(words[i], 1u);
      EXPECT_EQ(words[kBlock + i], i < written ? 2u : 0u);
      EXPECT_EQ(words[2 * kBlock + i], 0u);
    }
    EXPECT_EQ(words[kDone], 0u);
    ASSERT_GE(written, last);
    ASSERT_LE(written, last + 1);
    prefixes.insert(written);
    last = written;
  }
  EXPECT_EQ(prefixes.size(), kBlock + 1u);
}

// The steps of a call end where it returns: killed one step before that,
// the call's last write is still missing, and the caller's never happens.
TEST_F(KillPointTest, CountsTheStepsOfOneCallToItsReturn) {
  constexpr int kBlock = 8;
  const auto body = [&] {
    for (int b = 0; b < 3; ++b) fill(words + b * kBlock, kBlock, b + 1);
    return 0;
  };
  const long steps = tarn::test::stepsInCall(functionEntry(&fill), 2, body);
  ASSERT_GT(steps, kBlock);
  clear();
  ASSERT_TRUE(runAndKillAt({functionEntry(&fill), 2, steps}, body).killed);
  EXPECT_EQ(words[2 * kBlock - 1], 2u) << "the call is done";
  EXPECT_EQ(words[2 * kBlock], 0u) << "and its caller has not gone on";
  EXPECT_EQ(tarn::test::stepsInCall(functionEntry(&fill), 4, body), -1) << "no fourth call";
}

TEST_F(KillPointTest, SignalsOtherThanTheBreakpointReachTheChild) {
  const auto handled = [&] {
    ::signal(SIGUSR1, countSignal);
    ::signal(SIGTRAP, countSignal);
    mark(words);
    ::raise(SIGUSR1);
    mark(words);
    ::raise(SIGTRAP);
    mark(words);
    return 0;
  };
  EXPECT_EQ(countEntries(functionEntry(&mark), handled), 3);
  EXPECT_EQ(g_handled[SIGUSR1], 1u);
  EXPECT_EQ(g_handled[SIGTRAP], 1u);

  const KillOutcome ended = runAndKillAt({functionEntry(&mark), 2, 0}, [&] {
    mark(words);
    ::raise(SIGTERM);
    mark(words);
    return 0;
  });
  EXPECT_FALSE(ended.killed);
  EXPECT_EQ(ended.entriesSeen, 1);
  ASSERT_TRUE(WIFSIGNALED(ended.status));
  EXPECT_EQ(WTERMSIG(ended.status), SIGTERM);
}

TEST_F(KillPointTest, AChildStillRunningAtTheTimeoutIsKilled) {
  const auto forever = [] {
    for (;;) ::pause();
    return 0;
  };
  const KillOutcome outcome = runAndKillAt({functionEntry(&mark), 1, 0}, forever, 100ms);
  EXPECT_FALSE(outcome.killed);
  EXPECT_EQ(outcome.status, tarn::test::kTimedOut);
  EXPECT_EQ(countEntries(functionEntry(&mark), forever, 100ms), -1);
}

TEST_F(KillPointTest, AnUnmappedEntryThrowsAndLeavesNoChild) {
  EXPECT_THROW(runAndKillAt({reinterpret_cast<const void *>(8), 1, 0}, [] { return 0; }),
               std::invalid_argument);
}

// libstdc++'s tree rebalancing, found by name where the library defines it.
TEST_F(KillPointTest, StdMapReachesTheTreeRebalancingOfLibstdcxx) {
  const void *insert =
      definitionOf("_ZSt29_Rb_tree_insert_and_rebalancebPSt18_Rb_tree_node_baseS0_RS_");
  const void *erase = definitionOf("_ZSt28_Rb_tree_rebalance_for_erasePSt18_Rb_tree_node_baseRS_");
  ASSERT_NE(insert, nullptr);
  ASSERT_NE(erase, nullptr);
  // Ten inserts, four erases, each counted in the shared page once done.
  const auto body = [&] {
    std::map<int, int> map;
    for (int i = 0; i < 10; ++i) {
      map[i] = i;
      ++words[0];
    }
    for (int i = 0; i < 4; ++i) {
      map.erase(i);
      ++words[1];
    }
    return 0;
  };
  EXPECT_EQ(countEntries(insert, body), 10);
  EXPECT_EQ(countEntries(erase, body), 4);
  // Calls this program makes pass its own &f too, PLT stub or not.
  EXPECT_EQ(countEntries(functionEntry(&std::_Rb_tree_insert_and_rebalance), body), 10);

  clear();
  const KillOutcome outcome = runAndKillAt({insert, 3, 20}, body);
  EXPECT_TRUE(outcome.killed);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 0u);
}

TEST_F(KillPointTest, MemberFunctionsHaveTheirEntryUnlessVirtual) {
  Ledger ledger;
  EXPECT_EQ(countEntries(memberEntry(&Ledger::add),
                         [&] {
                           for (int i = 0; i < 4; ++i) ledger.add(words);
                           return 0;
                         }),
            4);
  EXPECT_THROW(memberEntry(&Ledger::reset), std::invalid_argument);
}

}  // namespace
