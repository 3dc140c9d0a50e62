// The segment context across real processes: names, creation and opening,
// the heap's life, the store mutex under contention and after a crash.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shm/Lock.h"
#include "shm/Memory.h"
#include "shm/tests/SegmentTest.h"
#include "shm/tests/TestObjects.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KernelObjects.h"
#include "tests/support/Signal.h"

namespace {

using namespace std::chrono_literals;
using tarn::test::forkAttachedChild;
using tarn::test::removeStoreObjects;
using tarn::test::Signal;
using tarn::test::waitChild;

// In a forked child: a failed check says where and ends the child with 1.
#define CHILD_CHECK(condition)                                                   \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::fprintf(stderr, "child: line %d: %s failed\n", __LINE__, #condition); \
      return 1;                                                                  \
    }                                                                            \
  } while (0)

template <class F>
std::string errorOf(F &&f) {
  try {
    f();
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "no error";
}

TEST(ShmContextNames, PathsEncodeLettersAndDigitsAsTheyAre) {
  const struct {
    const char *path;
    const char *encoded;
  } cases[] = {
      {"c:\\temp\\tarn", "c3a5ctemp5ctarn"},
      {"null:\\", "null3a5c"},
      {"\xE9", "e9"},
      {" ", "20"},
      {".", "2e"},
      {"_", "5f"},
      {"/tmp/AZ-az_09", "2ftmp2fAZ2daz5f09"},
      {"\x01\x7F\x80\xFF", "017f80ff"},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ShmContext::encodePath(c.path), c.encoded) << (c.path ? c.path : "(null)");
}

TEST(ShmContextNames, MutexAndSegmentNamesOfAStore) {
  EXPECT_EQ(ShmContext::mutexName("c:\\temp\\tarn"),
            "Global\\tarnshma_c3a5ctemp5ctarn_40000000_08000000.lck");
  EXPECT_EQ(ShmContext::segmentName("c:\\temp\\tarn"),
            "Global\\tarnshma_c3a5ctemp5ctarn_40000000_08000000.mem");
  EXPECT_EQ(ShmContext::segmentName(nullptr), "Global\\tarnshma__40000000_08000000.mem");
  // Case and separators tell stores apart; the encoding itself can merge them.
  EXPECT_NE(ShmContext::mutexName("C:\\tarn"), ShmContext::mutexName("c:\\tarn"));
  EXPECT_NE(ShmContext::mutexName("c:/tarn"), ShmContext::mutexName("c:\\tarn"));
  EXPECT_EQ(ShmContext::mutexName("c:"), ShmContext::mutexName("c3a"));
  // A long path is not cut: the platform layer shortens the whole name.
  const std::string longPath(600, '/');
  EXPECT_EQ(ShmContext::segmentName(longPath.c_str()).size(), 16 + 1200 + 22u);
}

TEST(ShmContextNames, WithoutContextNothingIsReached) {
  ASSERT_EQ(g_shmContext, nullptr);
  EXPECT_EQ(errorOf([] { ShmLock lock; }), "lck not created");
  EXPECT_EQ(errorOf([] { ShmContext::rootObject(); }), "heap not created");
  EXPECT_EQ(errorOf([] { ShmContext::setRootObject(nullptr); }), "heap not created");
  EXPECT_EQ(errorOf([] { ShmContext::allocate(8); }), "heap not created");
  EXPECT_EQ(errorOf([] { ShmContext::deallocate(nullptr); }), "heap not created");
  EXPECT_EQ(ShmContext::currentPath(), nullptr);
}

// With the segment's addresses taken the context has a mutex but no heap:
// everything that needs the heap says so, and why, the guard still works.
TEST_F(SegmentTest, ContextWithoutHeapKeepsItsLock) {
  const pid_t child = forkAttachedChild([&] {
    // Over the platform's hold, as a mapping made before it would be.
    void *taken = mmap(reinterpret_cast<void *>(kSegmentBase), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHILD_CHECK(taken == reinterpret_cast<void *>(kSegmentBase));
    attach();
    CHILD_CHECK(g_shmContext->getHeap() == nullptr && g_shmContext->getLock() != nullptr);
    CHILD_CHECK(std::string(ShmContext::currentPath()) == path);
    const std::string noHeap =
        "heap not created: the address range 0x40000000\u20130x48000000 is in use in this "
        "process (anonymous at 0x40000000\u20130x40001000)";
    CHILD_CHECK(errorOf([] { ShmContext::rootObject(); }) == noHeap);
    CHILD_CHECK(errorOf([] { ShmContext::setRootObject(nullptr); }) == noHeap);
    CHILD_CHECK(errorOf([] { ShmContext::allocate(8); }) == noHeap);
    CHILD_CHECK(errorOf([] { ShmContext::deallocate(nullptr); }) == noHeap);
    CHILD_CHECK(errorOf([] { tarn::shmAallocator<int>().allocate(1); }) == noHeap);
    CHILD_CHECK(errorOf([] { tarn::shmAallocator<int>().allocate(0); }) == noHeap);
    CHILD_CHECK(errorOf([] { tarn::shmAallocator<int>().deallocate(nullptr, 1); }) == noHeap);
    std::int32_t destroyed = 0;
    CHILD_CHECK(errorOf([&] { delete new tarn::Tracked(&destroyed); }) == noHeap);
    void *volatile inSegment = reinterpret_cast<void *>(kSegmentBase + 64);
    tarn::shmObject::operator delete(inSegment);  // nothing to give it back to
    {
      ShmLock outer;
      ShmLock inner;
      CHILD_CHECK(g_shmContext->getLock()->Depth() == 2);
    }
    CHILD_CHECK(g_shmContext->getLock()->Depth() == 0);
    detach();
    return 0;
  });
  EXPECT_EQ(waitChild(child), 0);
}

// A segment whose first pages cannot be committed (a full /dev/shm; here a
// file size limit) cannot hold a heap header: no heap, and nothing left behind.
TEST_F(SegmentTest, SegmentWithoutItsFirstChunkHasNoHeap) {
  const pid_t child = forkAttachedChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 20, 1 << 20};
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    attach();
    CHILD_CHECK(g_shmContext->getHeap() == nullptr && g_shmContext->getLock() != nullptr);
    const std::string said = errorOf([] { ShmContext::rootObject(); });
    CHILD_CHECK(said.rfind("heap not created: /dev/shm has ", 0) == 0);
    CHILD_CHECK(said.find(" free, the store needs up to 128 MiB") != std::string::npos);
    { ShmLock lock; }
    detach();
    return 0;
  });
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_TRUE(removeStoreObjects(path).empty());
  attach();
  ASSERT_NE(heap(), nullptr);
  EXPECT_TRUE(g_shmContext->getMemory()->IsCreated());
  EXPECT_EQ(statistics(), kFresh);
}

TEST_F(SegmentTest, NestedGuardsHoldTheMutexOnce) {
  attach();
  ASSERT_NE(heap(), nullptr);
  CLock *lock = g_shmContext->getLock();
  {
    ShmLock outer;
    {
      ShmLock inner;
      EXPECT_EQ(lock->Depth(), 2);
    }
    EXPECT_EQ(lock->Depth(), 1);
    EXPECT_EQ(lock->OwnerThread(), GetCurrentThreadId());
  }
  EXPECT_EQ(lock->Depth(), 0);
  EXPECT_EQ(lock->OwnerThread(), 0u);
  // The guard outliving its context ends quietly.
  EXPECT_NO_THROW({
    ShmLock guard;
    lock->Unlock();
    detach();
  });
}

// The heap takes no lock of its own: a debug build refuses a caller that
// does not hold the store mutex.
TEST_F(SegmentTest, HeapRefusesCallersWithoutTheStoreMutexInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  attach();
  ASSERT_NE(heap(), nullptr);
  void *p;
  {
    ShmLock lock;
    p = ShmContext::allocate(8);
  }
  ASSERT_NE(p, nullptr);
  EXPECT_DEATH(ShmContext::allocate(8), "allocation without the store mutex");
  EXPECT_DEATH(ShmContext::deallocate(p), "release without the store mutex");
  ShmLock lock;
  ShmContext::deallocate(p);
  EXPECT_EQ(statistics(), kFresh);
#endif
}

// One process creates and fills the segment, another opens it: flags, root
// object, heap and committed pages are all the first one's, and the pages the
// second commits serve the first.
TEST_F(SegmentTest, SecondProcessOpensTheSegmentAsItIs) {
  constexpr int kParentBlock = 30 << 20, kChildBlock = 20 << 20;
  struct Root {
    char text[8];
    unsigned char *parentBlock;
    unsigned char *childBlock;
    std::int32_t freeBytes;
  };
  Signal toChild, toParent;
  const pid_t child = forkAttachedChild([&] {
    CHILD_CHECK(toChild.wait() == 1);
    attach();
    CHILD_CHECK(heap() != nullptr);
    CHILD_CHECK(!g_shmContext->getMemory()->IsCreated());
    CHILD_CHECK(!g_shmContext->getLock()->IsCreated());
    ShmLock lock;
    auto *root = static_cast<Root *>(ShmContext::rootObject());
    CHILD_CHECK(root != nullptr && std::strcmp(root->text, "root") == 0);
    CHILD_CHECK(heap()->getHeader()->freeBytes == root->freeBytes);
    CHILD_CHECK(root->parentBlock[kParentBlock - 1] == 0x5A);
    root->childBlock = static_cast<unsigned char *>(ShmContext::allocate(kChildBlock));
    CHILD_CHECK(root->childBlock != nullptr);
    std::memset(root->childBlock, 0xC3, kChildBlock);
    CHILD_CHECK(heap()->checkInvariants().empty());
    return 0;
  });
  attach();
  ASSERT_NE(heap(), nullptr);
  EXPECT_TRUE(g_shmContext->getMemory()->IsCreated());
  EXPECT_TRUE(g_shmContext->getLock()->IsCreated());
  EXPECT_EQ(statistics(), kFresh);
  Root *root = nullptr;
  {
    ShmLock lock;
    root = static_cast<Root *>(ShmContext::allocate(sizeof(Root)));
    std::strcpy(root->text, "root");
    root->parentBlock = static_cast<unsigned char *>(ShmContext::allocate(kParentBlock));
    ASSERT_NE(root->parentBlock, nullptr);
    std::memset(root->parentBlock, 0x5A, kParentBlock);
    root->childBlock = nullptr;
    root->freeBytes = heap()->getHeader()->freeBytes;
    ShmContext::setRootObject(root);
  }
  toChild.post(1);
  ASSERT_EQ(waitChild(child), 0);
  ShmLock lock;
  ASSERT_NE(root->childBlock, nullptr);
  EXPECT_EQ(root->childBlock[0], 0xC3);
  EXPECT_EQ(root->childBlock[kChildBlock - 1], 0xC3);
  EXPECT_EQ(heap()->checkInvariants(), "");
  ShmContext::deallocate(root->childBlock);
  ShmContext::deallocate(root->parentBlock);
  ShmContext::deallocate(root);
  ShmContext::setRootObject(nullptr);
  EXPECT_EQ(statistics(), kFresh);
}

// A segment whose holders all left, detached or killed, with a root object
// nobody can judge (no store check given) is formatted afresh by the next
// opener; one without a root object was never kept at all.
TEST_F(SegmentTest, NextOpenerAfterEveryHolderLeftFormatsAFreshHeap) {
  const auto fill = [&] {
    ShmLock lock;
    void *p = ShmContext::allocate(5000);
    ShmContext::setRootObject(p);
    return p != nullptr;
  };
  const pid_t detaching = forkAttachedChild([&] {
    attach();
    CHILD_CHECK(g_shmContext->getMemory()->IsCreated() && fill());
    {
      ShmLock lock;
      ShmContext::setRootObject(nullptr);
    }
    detach();
    return 0;
  });
  ASSERT_EQ(waitChild(detaching), 0);

  Signal fromChild;
  const pid_t killed = forkAttachedChild([&] {
    attach();
    CHILD_CHECK(g_shmContext->getMemory()->IsCreated() && fill());
    fromChild.post(1);
    pause();
    return 0;
  });
  ASSERT_EQ(fromChild.wait(), 1);
  kill(killed, SIGKILL);
  EXPECT_EQ(waitChild(killed), 128 + SIGKILL);

  attach();
  ASSERT_NE(heap(), nullptr);
  EXPECT_TRUE(g_shmContext->getMemory()->IsLeftOver());
  EXPECT_EQ(g_shmContext->leftOverNote(), "dropped (nobody to judge its contents)");
  EXPECT_EQ(statistics(), kFresh);
  EXPECT_EQ(ShmContext::rootObject(), nullptr);
}

// Both processes allocate and release under the store mutex at the same time;
// every block keeps its bytes and the heap ends as it began.
TEST_F(SegmentTest, AllocationsFromTwoProcessesInterleave) {
  const auto work = [](unsigned seed) -> int {
    std::mt19937 random(seed);
    struct Live {
      unsigned char *p;
      int n;
      unsigned char tag;
    };
    std::vector<Live> live;
    for (int round = 0; round < 3000; ++round) {
      ShmLock lock;
      if (!live.empty() && random() % 100 < 45) {
        const std::size_t i = random() % live.size();
        for (int k = 0; k < live[i].n; ++k)
          if (live[i].p[k] != live[i].tag) return 2;
        ShmContext::deallocate(live[i].p);
        live[i] = live.back();
        live.pop_back();
      } else {
        const int n = 1 + static_cast<int>(random() % 3000);
        auto *p = static_cast<unsigned char *>(ShmContext::allocate(n));
        if (p == nullptr) return 3;
        const auto tag = static_cast<unsigned char>(random());
        std::memset(p, tag, static_cast<std::size_t>(n));
        live.push_back({p, n, tag});
      }
      if (round % 250 == 0 && !g_shmContext->getHeap()->checkInvariants().empty()) return 4;
    }
    ShmLock lock;
    for (const Live &l : live) ShmContext::deallocate(l.p);
    return 0;
  };
  Signal toChild, toParent;
  const pid_t child = forkAttachedChild([&] {
    CHILD_CHECK(toChild.wait() == 1);
    attach();
    toParent.post(2);
    const int result = work(2);
    detach();
    return result;
  });
  attach();
  toChild.post(1);
  ASSERT_EQ(toParent.wait(), 2);
  EXPECT_EQ(work(1), 0);
  EXPECT_EQ(waitChild(child), 0);
  ShmLock lock;
  EXPECT_EQ(heap()->checkInvariants(), "");
  EXPECT_EQ(statistics(), kFresh);
}

// Two processes with two threads each add to one counter in the segment
// under nested guards; not one increment may be lost.
TEST_F(SegmentTest, CounterIsExactAcrossProcessesAndThreads) {
  constexpr int kRounds = 20000, kThreads = 2;
  const auto count = [] {
    volatile std::int64_t *counter = nullptr;
    {
      ShmLock lock;
      counter = static_cast<std::int64_t *>(ShmContext::rootObject());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([counter] {
        for (int i = 0; i < kRounds; ++i) {
          ShmLock outer;
          ShmLock inner;
          const std::int64_t value = *counter;
          if (i % 64 == 0) std::this_thread::yield();
          *counter = value + 1;
        }
      });
    for (std::thread &t : threads) t.join();
  };
  Signal toChild, toParent;
  const pid_t child = forkAttachedChild([&] {
    CHILD_CHECK(toChild.wait() == 1);
    attach();
    toParent.post(2);
    CHILD_CHECK(toChild.wait() == 3);
    count();
    detach();
    return 0;
  });
  attach();
  {
    ShmLock lock;
    auto *counter = static_cast<std::int64_t *>(ShmContext::allocate(sizeof(std::int64_t)));
    *counter = 0;
    ShmContext::setRootObject(counter);
  }
  toChild.post(1);
  ASSERT_EQ(toParent.wait(), 2);
  toChild.post(3);
  count();
  ASSERT_EQ(waitChild(child), 0);
  ShmLock lock;
  EXPECT_EQ(*static_cast<std::int64_t *>(ShmContext::rootObject()), 2 * kThreads * kRounds);
}

// A process killed while it holds the store mutex hands it to the waiter.
TEST_F(SegmentTest, WaiterGoesOnWhenTheHolderIsKilled) {
  Signal toChild, toParent;
  const pid_t child = forkAttachedChild([&] {
    CHILD_CHECK(toChild.wait() == 1);
    attach();
    ShmLock lock;
    toParent.post(2);
    pause();
    return 0;
  });
  attach();
  toChild.post(1);
  ASSERT_EQ(toParent.wait(), 2);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    ShmLock lock;
    acquired = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired);
  kill(child, SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  while (!acquired && std::chrono::steady_clock::now() - killedAt < 5s)
    std::this_thread::sleep_for(1ms);
  const auto waited = std::chrono::steady_clock::now() - killedAt;
  if (!acquired) {
    ADD_FAILURE() << "the waiter is still blocked 5 s after the holder was killed";
    std::_Exit(1);
  }
  waiter.join();
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  ShmLock lock;  // usable again
}

}  // namespace
