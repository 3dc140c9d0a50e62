// The exports as a terminal program sees them: the library loaded afresh for
// every test, its functions called through pointers found by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "terminal/tests/TarnLibrary.h"
#include "terminal/tests/TestSupport.h"
#include "tests/support/KernelObjects.h"

using testing_support::StoreFolder;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// True only for one exact bit pattern. It is compared through memcpy, so no floating-point
// comparison, with its rules for NaN and signed zero, takes part. The tests below expect this
// pattern in slots that were never written.
bool isEmpty(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == 0xB810000000000000ull;
}

// Each test loads the library afresh, so its handle table starts empty and the first handle is 4
// again. The fixture's StoreFolder, and every memory store a test names, are removed afterwards.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { lib = std::make_unique<TarnLibrary>(TARN_MT4_LIBRARY); }
  void TearDown() override {
    // Unloading must work with handles left open; the next test loads afresh.
    EXPECT_TRUE(lib->close()) << "the library stayed in the process after dlclose";
    // Memory stores keep no files, but they do have kernel objects, which are removed here too.
    for (const auto &path : memoryStores) tarn::test::removeStoreObjects(path);
  }

  // A store that keeps no files, named for this test only.
  std::string memoryStore() {
    // The counter is static, so names stay distinct across all tests in one process. The pid keeps
    // test processes that run at once apart.
    static int serial = 0;
    memoryStores.push_back("null:\\tarnMt4_" + std::to_string(getpid()) + "_" +
                           std::to_string(++serial));
    return memoryStores.back();
  }

  std::unique_ptr<TarnLibrary> lib;
  StoreFolder store;
  std::vector<std::string> memoryStores;
};

// Trace: 4 opens. 5 is refused, since 0.9 is below one second. 6 opens. 7 is refused, because the
// process already holds another store. 8 opens. The refused path is never created.
TEST_F(ExportsTest, HandlesStartAtFourAndFailedInitsUseUpTheirNumber) {
  EXPECT_EQ(lib->init(store.c_str(), 60), 4);
  EXPECT_EQ(lib->init(store.c_str(), 0.9), -1);
  EXPECT_EQ(lib->init(store.c_str(), 60), 6);
  EXPECT_EQ(lib->init("/tmp/tarnMt4_not_this_store", 60), -1);
  EXPECT_EQ(lib->init(store.c_str(), 60), 8);
  for (int h : {4, 6, 8}) EXPECT_EQ(lib->deinit(h), 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/tarnMt4_not_this_store"));
}

// delta as passed -> the store's delta, or 0 when tarn_init must refuse it.
struct DeltaCase {
  double delta;
  std::int64_t storeDelta;
};

// 281474976710656 is 2^48, and 32768 of those slots span 2^63 seconds, which no int64 holds, so it
// is refused. One less spans 2^63 - 32768 and is accepted. NaN, the infinities and values from
// 2^63 up become the smallest value and are refused like 0 and the negatives.
TEST_F(ExportsTest, DeltaIsTruncatedAndRefusedOutsideTheRange) {
  const DeltaCase cases[] = {
      {1.99, 1},
      {60.7, 60},
      {0.9, 0},
      {0.0, 0},
      {-0.7, 0},
      {-60, 0},
      {kNaN, 0},
      {kInf, 0},
      {-kInf, 0},
      {1e19, 0},
      {-1e19, 0},
      {9223372036854775808.0, 0},
      // 32768 slots of a delta must span a representable time.
      {9.2e18, 0},
      {4e14, 0},
      {281474976710656.0, 0},
      {281474976710655.0, 281474976710655},
  };
  for (const DeltaCase &c : cases) {
    SCOPED_TRACE(c.delta);
    const std::string path = memoryStore();
    const int handle = lib->init(path.c_str(), c.delta);
    if (c.storeDelta == 0) {
      EXPECT_EQ(handle, -1);
      continue;
    }
    ASSERT_GE(handle, 4);
    // The open store accepts exactly its own delta.
    const double exact = static_cast<double>(c.storeDelta);
    const int same = lib->init(path.c_str(), exact);
    EXPECT_GE(same, 4);
    const double otherDelta = exact < 1e15 ? exact + 1 : exact / 2;
    EXPECT_EQ(lib->init(path.c_str(), otherDelta), -1);
    lib->deinit(same);
    lib->deinit(handle);
  }
}

// What the process writes to its stderr while an object lives.
class CapturedStderr {
 public:
  // The original fd 2 is saved with dup. stderr is flushed before the redirect, so text already
  // buffered still reaches the real stderr.
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  // The redirect is undone before reading, which flushes what was written into the temporary file.
  // The file is then read from its start.
  std::string text() {
    restore();
    std::string all;
    std::rewind(file_);
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) all.append(buffer, n);
    return all;
  }

 private:
  // After the first call, saved_ is -1. That lets text() and the destructor both call this without
  // reusing a descriptor that was already closed.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE *file_;
  int saved_;
};

// A terminal's user sees only -1: every refusal says why on stderr, in one
// line.
TEST_F(ExportsTest, EveryRefusedInitSaysWhyInOneLine) {
  // The folder holds a manager.ser that is not a store. It is tried only after held is closed,
  // because while any store is held, every other path is refused for being a different store.
  const std::string damaged = store.path + "/damaged";
  std::filesystem::create_directories(damaged);
  {
    std::FILE *f = std::fopen((damaged + "/manager.ser").c_str(), "w");
    std::fputs("not a store", f);
    std::fclose(f);
  }
  const std::string open = memoryStore();
  // Holding `open` keeps that store attached. A different delta on it therefore gets the delta
  // reason, and store.path gets the different-path reason.
  const int held = lib->init(open.c_str(), 60);
  ASSERT_GE(held, 4);
  const struct {
    const char *what;
    std::string path;
    double delta;
    const char *reason;
  } cases[] = {
      {"a delta of 0", memoryStore(), 0, "delta must be > 0 (whole seconds)"},
      {"a delta below one second", memoryStore(), 0.5,
       "delta must be > 0 (whole seconds; 0.5 is below one second)"},
      {"another delta for an open store", open, 30, "manager already exists with different delta"},
      {"another store in a process bound to one", store.path, 60,
       "shm already exists with different path"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CapturedStderr err;
    EXPECT_EQ(lib->init(c.path.c_str(), c.delta), -1);
    const std::string said = err.text();
    // Each refusal must be the whole captured output: the "tarn: " prefix, the exact reason and a
    // single newline.
    EXPECT_EQ(said, "tarn: tarn_init(\"" + c.path + "\") returns -1: " + c.reason + "\n");
  }
  lib->deinit(held);
  // Free of any store now, a damaged "manager.ser" is named.
  CapturedStderr err;
  EXPECT_EQ(lib->init(damaged.c_str(), 60), -1);
  const std::string said = err.text();
  EXPECT_EQ(said.compare(0, 6, "tarn: "), 0) << said;
  EXPECT_NE(said.find("manager.ser"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  tarn::test::removeStoreObjects(damaged);
}

// NaN and the infinities are refused and change nothing: a kind with two
// sub-kinds reads, bit for bit, as the same store without those calls, its
// folds included. The refusal is said once, not once per call.
TEST_F(ExportsTest, NonFiniteValuesAreRefusedAndChangeNothing) {
  // 1599999960 is 26666666 × 60, so each at(i) falls on the start of a 60-second slot.
  constexpr double kStart = 1599999960;  // a whole minute
  const auto at = [&](int slot) { return kStart + 60.0 * slot; };
  // Each run opens a fresh memory store, so the run with refusals and the run without share
  // nothing.
  const auto run = [&](bool refusals) {
    const std::string path = memoryStore();
    const int h = lib->init(path.c_str(), 60);
    const int kind = lib->registerKind(h, "K", 0);
    const int a = lib->registerSubKind(h, kind, "a", 0);
    const int b = lib->registerSubKind(h, kind, "b", 0);
    EXPECT_GE(b, 32769);
    const auto fill = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        // Slot 20 of `a` is left empty, so the refused writes meet both an empty slot and slots
        // that hold a value (kind at 5, b at 21).
        if (i != 20) {
          EXPECT_EQ(lib->setTimedValueSubKind(h, a, at(i), 1.0 + i / 8.0), 0);
        }
        EXPECT_EQ(lib->setTimedValueSubKind(h, b, at(i), 2.0 + i / 16.0), 0);
      }
    };
    fill(0, 30);
    EXPECT_EQ(lib->setTimedValueKind(h, kind, at(5), 1.5), 0);
    if (refusals) {
      for (double v : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(lib->setTimedValueKind(h, kind, at(20), v), -1);
        EXPECT_EQ(lib->setTimedValueKind(h, kind, at(5), v), -1);
        EXPECT_EQ(lib->setTimedValueSubKind(h, a, at(20), v), -1);
        EXPECT_EQ(lib->setTimedValueSubKind(h, b, at(21), v), -1);
      }
    }
    // The writes after the refusals show that the store still accepts values.
    fill(30, 60);
    // Three 64-slot reads go into one vector. Slots 60 to 63 lie past every write.
    std::vector<double> read(3 * 64);
    EXPECT_EQ(lib->getTimedValuesKind(h, kind, at(0), 60, 64, read.data()), 64);
    EXPECT_EQ(lib->getTimedValuesSubKind(h, a, at(0), 60, 64, read.data() + 64), 64);
    EXPECT_EQ(lib->getTimedValuesSubKind(h, b, at(0), 60, 64, read.data() + 128), 64);
    lib->deinit(h);
    return read;
  };
  const std::vector<double> without = run(false);
  // Only the second run is captured. Its 12 refusals (3 values × 4 calls) must produce exactly one
  // line.
  CapturedStderr err;
  const std::vector<double> with = run(true);
  const std::string said = err.text();
  for (std::size_t i = 0; i < with.size(); ++i) {
    ASSERT_TRUE(std::isfinite(with[i])) << "slot " << i % 64 << " of read " << i / 64;
    // memcmp compares bits, so values that == treats as equal, such as 0 and -0, would still count
    // as a difference.
    ASSERT_EQ(std::memcmp(&with[i], &without[i], sizeof(double)), 0)
        << "slot " << i % 64 << " of read " << i / 64 << ": " << with[i] << " against "
        << without[i];
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("not a finite number"), std::string::npos) << said;
}

// 5 is used up by the refused delta and never opened. 7 is never given out. 0 and 3 lie below the
// first handle. `closed` is closed twice.
TEST_F(ExportsTest, UnknownHandlesFailEveryCallButDeinit) {
  const int open = lib->init(store.c_str(), 60);
  ASSERT_EQ(open, 4);
  EXPECT_EQ(lib->init(store.c_str(), -1), -1);  // uses up 5
  const int closed = lib->init(store.c_str(), 60);
  ASSERT_EQ(closed, 6);
  const int kind = lib->registerKind(open, "EURUSD", 0);
  const int subKind = lib->registerSubKind(open, kind, "bid", 0);
  ASSERT_EQ(kind, 257);
  ASSERT_EQ(subKind, 32769);
  EXPECT_EQ(lib->deinit(closed), 0);
  EXPECT_EQ(lib->deinit(closed), 0);

  double out[4];
  for (int h : {closed, 5, 7, 0, 3, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(lib->deinit(h), 0);
    EXPECT_EQ(lib->registerKind(h, "EURUSD", 0), -1);
    EXPECT_EQ(lib->registerSubKind(h, kind, "bid", 0), -1);
    EXPECT_EQ(lib->setTimedValueKind(h, kind, 120, 1.5), -1);
    EXPECT_EQ(lib->setTimedValueSubKind(h, subKind, 120, 1.5), -1);
    EXPECT_EQ(lib->getTimedValuesKind(h, kind, 120, 60, 4, out), -1);
    EXPECT_EQ(lib->getTimedValuesSubKind(h, subKind, 120, 60, 4, out), -1);
  }
  // None of that touched the open handle or its store.
  EXPECT_EQ(lib->registerKind(open, "GBPUSD", 0), 258);
  EXPECT_EQ(lib->setTimedValueSubKind(open, subKind, 120, 1.5), 0);
  EXPECT_EQ(lib->getTimedValuesSubKind(open, subKind, 120, 60, 1, out), 1);
  EXPECT_EQ(out[0], 1.5);
  // The store is written only when its last handle closes.
  EXPECT_FALSE(store.written());
  EXPECT_EQ(lib->deinit(open), 0);
  EXPECT_TRUE(store.written());
}

TEST_F(ExportsTest, ArgumentsOutsideTheInterfaceAreRefused) {
  const int h = lib->init(store.c_str(), 60);
  const int kind = lib->registerKind(h, "EURUSD", 0);
  const int subKind = lib->registerSubKind(h, kind, "bid", 0);
  ASSERT_GE(subKind, 32769);
  double out[2] = {7, 7};

  EXPECT_EQ(lib->registerKind(h, nullptr, 0), -1);
  EXPECT_EQ(lib->registerSubKind(h, kind, nullptr, 0), -1);
  EXPECT_EQ(lib->getTimedValuesKind(h, kind, 0, 60, 1, nullptr), -1);
  EXPECT_EQ(lib->getTimedValuesSubKind(h, subKind, 0, 60, 1, nullptr), -1);
  // A negative count is refused even when an array is given.
  EXPECT_EQ(lib->getTimedValuesKind(h, kind, 0, 60, -1, out), -1);
  EXPECT_EQ(lib->getTimedValuesSubKind(h, subKind, 0, 60, INT_MIN, out), -1);
  // A step below one second is 0 once truncated; NaN is the smallest value.
  for (double step : {0.9, 0.0, -60.0, kNaN, kInf}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(lib->getTimedValuesKind(h, kind, 0, step, 2, out), -1);
    EXPECT_EQ(lib->getTimedValuesSubKind(h, subKind, 0, step, 2, out), -1);
  }
  // out[0] still holds 7, so the refused reads wrote nothing.
  EXPECT_EQ(out[0], 7);
  // Reading nothing needs no array.
  EXPECT_EQ(lib->getTimedValuesKind(h, kind, 0, 60, 0, nullptr), 0);
  EXPECT_EQ(lib->getTimedValuesSubKind(h, subKind, 0, 60, 0, nullptr), 0);
  // The store is still in order.
  EXPECT_EQ(lib->registerKind(h, "EURUSD", 0), kind);
  EXPECT_EQ(lib->getTimedValuesSubKind(h, subKind, 0, 60, 2, out), 2);
  EXPECT_TRUE(isEmpty(out[0]));
  EXPECT_EQ(lib->deinit(h), 0);
}

// With a delta of 1, -0.7 is slot 0 and 59.9 is slot 59. The first read runs from 0 with step 1
// and finds 1.25, then an empty slot 1. The second runs from 58 and finds empty, 2.5, empty.
TEST_F(ExportsTest, TimesAreTruncatedTowardZero) {
  const int h = lib->init(store.c_str(), 1);
  const int kind = lib->registerKind(h, "EURUSD", 0);
  const int subKind = lib->registerSubKind(h, kind, "bid", 0);
  ASSERT_GE(subKind, 32769);
  EXPECT_EQ(lib->setTimedValueKind(h, kind, -0.7, 1.25), 0);
  EXPECT_EQ(lib->setTimedValueSubKind(h, subKind, 59.9, 2.5), 0);
  // Out of range or NaN is the smallest time, which no series takes.
  for (double t : {kNaN, -kInf, kInf, 1e300, -1.0}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(lib->setTimedValueSubKind(h, subKind, t, 9), -1);
    EXPECT_EQ(lib->setTimedValueKind(h, kind, t, 9), -1);
  }
  double out[3];
  ASSERT_EQ(lib->getTimedValuesKind(h, kind, 0.8, 1.6, 2, out), 2);
  EXPECT_EQ(out[0], 1.25);
  EXPECT_TRUE(isEmpty(out[1]));
  ASSERT_EQ(lib->getTimedValuesSubKind(h, subKind, 58.5, 1, 3, out), 3);
  EXPECT_TRUE(isEmpty(out[0]));
  EXPECT_EQ(out[1], 2.5);
  EXPECT_TRUE(isEmpty(out[2]));
  EXPECT_EQ(lib->deinit(h), 0);
}

// Both handles share one store, so a kind registered through first serves subKind through second.
// `again` is 7 because the refused open of `other` used up 6. `elsewhere` is 8.
TEST_F(ExportsTest, TwoHandlesOnOneStoreWriteItOnlyWhenBothAreClosed) {
  const int first = lib->init(store.c_str(), 60);
  const int second = lib->init(store.c_str(), 60);
  ASSERT_EQ(first, 4);
  ASSERT_EQ(second, 5);
  const int kind = lib->registerKind(first, "EURUSD", 0);
  const int subKind = lib->registerSubKind(second, kind, "bid", 0);
  EXPECT_EQ(lib->setTimedValueSubKind(first, subKind, 600, 1.5), 0);
  // The process is bound to this store while it holds it.
  const StoreFolder other;
  EXPECT_EQ(lib->init(other.c_str(), 60), -1);

  EXPECT_EQ(lib->deinit(first), 0);
  EXPECT_FALSE(store.written());
  double out[1];
  ASSERT_EQ(lib->getTimedValuesSubKind(second, subKind, 600, 60, 1, out), 1);
  EXPECT_EQ(out[0], 1.5);
  EXPECT_EQ(lib->setTimedValueSubKind(second, subKind, 660, 2.5), 0);
  EXPECT_EQ(lib->deinit(second), 0);
  EXPECT_TRUE(store.written());

  // Reopened from its files, with the values of both handles.
  const int again = lib->init(store.c_str(), 60);
  EXPECT_EQ(again, 7);
  EXPECT_EQ(lib->registerSubKind(again, kind, "bid", 0), subKind);
  double both[2];
  ASSERT_EQ(lib->getTimedValuesSubKind(again, subKind, 600, 60, 2, both), 2);
  EXPECT_EQ(both[0], 1.5);
  EXPECT_EQ(both[1], 2.5);
  EXPECT_EQ(lib->deinit(again), 0);
  // Once released, the process may open another store.
  const int elsewhere = lib->init(other.c_str(), 60);
  EXPECT_EQ(elsewhere, 8);
  EXPECT_EQ(lib->deinit(elsewhere), 0);
}

// Opened and closed in mixed order, each handle answers exactly while open.
TEST_F(ExportsTest, EachOfManyHandlesAnswersExactlyWhileOpen) {
  std::set<int> open;
  // All eight opens use one store. check() then writes the value h through every number from 2 to
  // 14 and expects 0 exactly for the open ones.
  for (int i = 0; i < 8; ++i) open.insert(lib->init(store.c_str(), 60));
  ASSERT_EQ(open, (std::set<int>{4, 5, 6, 7, 8, 9, 10, 11}));
  const int kind = lib->registerKind(4, "EURUSD", 0);
  ASSERT_EQ(kind, 257);
  auto check = [&] {
    for (int h = 2; h <= 14; ++h) {
      SCOPED_TRACE(h);
      EXPECT_EQ(lib->setTimedValueKind(h, kind, 60, h), open.count(h) ? 0 : -1);
    }
  };
  check();
  // Each number not open at its turn must be the next one given out. After 7, 4 and 11 close, the
  // next opens are 12 and then 13, because numbers are never reused.
  for (int h : {7, 4, 11, 12, 8, 5, 13, 10, 6, 9}) {
    if (open.count(h)) {
      EXPECT_EQ(lib->deinit(h), 0);
      open.erase(h);
    } else {
      EXPECT_EQ(lib->init(store.c_str(), 60), h);
      open.insert(h);
    }
    check();
  }
  for (int h : std::set<int>(open)) {
    EXPECT_FALSE(store.written());
    EXPECT_EQ(lib->deinit(h), 0);
  }
  EXPECT_TRUE(store.written());
}

// A thread that made calls may end after the library left the process:
// nothing of the library may run at its end then.
TEST_F(ExportsTest, AThreadThatCalledMayOutliveTheLibrary) {
  // The caller thread makes a call, then stays alive across the unload and ends only when joined.
  // Its end therefore comes after the library's code has left the process.
  const int h = lib->init(memoryStore().c_str(), 60);
  ASSERT_GE(h, 4);
  std::promise<int> called;
  std::promise<void> unloaded;
  std::thread caller([&] {
    called.set_value(lib->registerKind(h, "EURUSD", 0));
    unloaded.get_future().wait();
  });
  EXPECT_EQ(called.get_future().get(), 257);
  EXPECT_TRUE(lib->close());
  unloaded.set_value();
  caller.join();
}

// Threads open, use and close handles of their own while sharing one that
// the main thread closes under them.
TEST_F(ExportsTest, ThreadsUseAndCloseHandlesAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  const int shared = lib->init(store.c_str(), 60);
  const int kind = lib->registerKind(shared, "EURUSD", 0);
  ASSERT_EQ(kind, 257);

  std::mutex handlesMutex;
  std::multiset<int> handles{shared};
  std::atomic<int> failures{0};
  std::atomic<int> started{0};
  // Each thread writes only its own entry. The main thread reads the entries after join.
  std::vector<int> subKinds(kThreads);
  auto work = [&](int t) {
    const int own = lib->init(store.c_str(), 60);
    const std::string name = "t" + std::to_string(t);
    subKinds[t] = lib->registerSubKind(own, kind, name.c_str(), 0);
    // The started counter lets the main thread close `shared` only once every thread holds its own
    // handle and sub-kind, while the rounds are still running.
    if (own < 4 || subKinds[t] < 32769) ++failures;
    ++started;
    bool sharedClosed = false;
    for (int r = 0; r < kRounds; ++r) {
      // A short-lived handle besides, opened and closed every round.
      const int extra = lib->init(store.c_str(), 60);
      if (extra < 4) ++failures;
      {
        std::lock_guard<std::mutex> guard(handlesMutex);
        handles.insert(extra);
      }
      // The value t*1000 + r is written at slot r through a handle closed right after. The store
      // keeps it because `own` is still open, and the reader below checks every value.
      if (lib->setTimedValueSubKind(extra, subKinds[t], 60.0 * r, t * 1000 + r) != 0) ++failures;
      lib->deinit(extra);
      double out[4];
      if (lib->getTimedValuesSubKind(own, subKinds[t], 0, 60, 4, out) != 4) ++failures;
      // Once the shared handle fails it stays closed: numbers never come back.
      const int got = lib->getTimedValuesKind(shared, kind, 0, 60, 4, out);
      if (got == -1) sharedClosed = true;
      if (got != (sharedClosed ? -1 : 4)) ++failures;
    }
    std::lock_guard<std::mutex> guard(handlesMutex);
    handles.insert(own);
    lib->deinit(own);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) pool.emplace_back(work, t);
  while (started < kThreads) std::this_thread::yield();
  EXPECT_EQ(lib->deinit(shared), 0);
  for (auto &th : pool) th.join();

  EXPECT_EQ(failures, 0);
  // Each thread adds kRounds extra handles and its own handle, plus `shared`: 1 + 8 × 61 = 489.
  // The set being the same size shows that no number was given out twice.
  EXPECT_EQ(handles.size(), 1u + kThreads * (kRounds + 1));
  EXPECT_EQ(std::set<int>(handles.begin(), handles.end()).size(), handles.size())
      << "a handle number was given out twice";
  // The store is written once the last handle, of whatever thread, has closed.
  EXPECT_TRUE(store.written());

  const int reader = lib->init(store.c_str(), 60);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<double> out(kRounds);
    ASSERT_EQ(lib->getTimedValuesSubKind(reader, subKinds[t], 0, 60, kRounds, out.data()), kRounds);
    for (int r = 0; r < kRounds; ++r) EXPECT_EQ(out[r], t * 1000 + r);
  }
  lib->deinit(reader);
}

TEST(ExportedSymbols, AreExactlyTheEightFunctions) {
  // nm -D --defined-only lists the defined dynamic symbols as address, type and name. Lines
  // without all three fields are skipped.
  const std::string command = std::string("nm -D --defined-only '") + TARN_MT4_LIBRARY + "'";
  FILE *nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (fgets(line, sizeof line, nm)) {
    char address[64], type[8], name[512];
    if (std::sscanf(line, "%63s %7s %511s", address, type, name) == 3) {
      exported.insert(std::string(name) + " " + type);
    }
  }
  // A nonzero status means nm failed, and then the list above would be wrong.
  ASSERT_EQ(pclose(nm), 0);
  const std::set<std::string> expected{
      "tarn_init T",
      "tarn_deinit T",
      "tarn_registerKind T",
      "tarn_registerSubKind T",
      "tarn_setTimedValueKind T",
      "tarn_setTimedValueSubKind T",
      "tarn_getTimedValuesKind T",
      "tarn_getTimedValuesSubKind T",
  };
  // Equality also fails for any extra exported symbol, or for one whose type is not T.
  EXPECT_EQ(exported, expected);
}

}  // namespace
