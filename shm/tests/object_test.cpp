// Objects, containers and shared owners placed in the segment.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shm/tests/SegmentTest.h"
#include "shm/tests/TestObjects.h"
#include "tests/support/ChildProcess.h"

extern char **environ;

namespace {

using tarn::makeShmShared;
using tarn::shmAallocator;
using tarn::Tracked;
using tarn::TrackedPtr;

// Bytes a request of n takes from the heap, its header included.
std::int32_t footprint(std::size_t n) {
  return static_cast<std::int32_t>(((n + 8) & ~7u) + 32);
}

struct Probe final : tarn::shmObject {
  static int constructed;
  Probe() { ++constructed; }
  char bytes[1000];
};
int Probe::constructed = 0;

struct Thrower final : tarn::shmObject {
  Thrower() { throw std::runtime_error("constructor failed"); }
  char bytes[100];
};

class ObjectTest : public SegmentTest {
 protected:
  void SetUp() override {
    attach();
    ASSERT_NE(heap(), nullptr);
  }
  std::int32_t freeBytes() { return heap()->getHeader()->freeBytes; }
  // Leaves the heap a single free block of exactly `bytes` user bytes.
  void *leaveFree(std::int32_t bytes) {
    void *filler = ShmContext::allocate(freeBytes() - bytes - 32 - 8);
    EXPECT_EQ(freeBytes(), bytes);
    return filler;
  }
};

// The count block and the object are made here and released last by another
// executable, whose code lies elsewhere: the object's destructor runs there
// and every byte returns to the heap.
TEST_F(ObjectTest, LastOwnerDroppedByAnotherExecutable) {
  tarn::TestRoot *root = nullptr;
  {
    ShmLock lock;
    root = new tarn::TestRoot;
    ShmContext::setRootObject(root);
    Tracked *object = new Tracked(&root->destroyed);
    const std::int32_t before = freeBytes();
    root->owner = makeShmShared(object);
    // The count block came from the segment heap.
    EXPECT_EQ(before - freeBytes(), footprint(sizeof(tarn::shmCountBlock<Tracked>)));
    TrackedPtr copy = root->owner;
    EXPECT_EQ(root->owner.use_count(), 2);
  }
  ASSERT_EQ(root->owner.use_count(), 1);

  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void *>(root));
  char *const argv[] = {const_cast<char *>(TARN_SHM_TEST_HELPER), const_cast<char *>(path.c_str()),
                        address, nullptr};
  pid_t helper = 0;
  ASSERT_EQ(posix_spawn(&helper, TARN_SHM_TEST_HELPER, nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(tarn::test::waitChild(helper), 0);

  ShmLock lock;
  EXPECT_EQ(root->destroyed, 1);
  EXPECT_EQ(root->owner.use_count(), 0);
  delete root;
  ShmContext::setRootObject(nullptr);
  EXPECT_EQ(heap()->checkInvariants(), "");
  EXPECT_EQ(statistics(), kFresh);
}

TEST_F(ObjectTest, NewWithoutRoomRunsNoConstructor) {
  ShmLock lock;
  void *filler = leaveFree(footprint(sizeof(Probe)) - 8);
  Probe::constructed = 0;
  EXPECT_THROW(new Probe, std::bad_alloc);
  EXPECT_EQ(Probe::constructed, 0);
  ShmContext::deallocate(filler);
  EXPECT_EQ(statistics(), kFresh);
}

TEST_F(ObjectTest, ThrowingConstructorGivesTheMemoryBack) {
  ShmLock lock;
  EXPECT_THROW(new Thrower, std::runtime_error);
  EXPECT_EQ(statistics(), kFresh);
}

// The heap holds the object but not its count block: the object is deleted
// and the failure reaches the caller.
TEST_F(ObjectTest, OwnerWithoutCountBlockDeletesTheObject) {
  ShmLock lock;
  void *filler = leaveFree(footprint(sizeof(Tracked)));
  std::int32_t destroyed = 0;
  Tracked *object = new Tracked(&destroyed);
  ASSERT_EQ(freeBytes(), 0);
  EXPECT_THROW(makeShmShared(object), std::bad_alloc);
  EXPECT_EQ(destroyed, 1);
  ShmContext::deallocate(filler);
  EXPECT_EQ(statistics(), kFresh);
}

TEST_F(ObjectTest, AllocatorsOfAnyTypeShareTheHeap) {
  ShmLock lock;
  shmAallocator<int> ints;
  shmAallocator<double> doubles;
  EXPECT_TRUE(ints == doubles);
  EXPECT_FALSE(ints != doubles);
  int *p = ints.allocate(10);
  doubles.deallocate(reinterpret_cast<double *>(p), 12345);  // the count is not looked at
  EXPECT_EQ(statistics(), kFresh);

  EXPECT_THROW(ints.allocate(0), std::bad_alloc);
  EXPECT_THROW(ints.allocate(ints.max_size()), std::bad_alloc);
  EXPECT_THROW(ints.allocate(ints.max_size() + 1), std::bad_alloc);
  // Counts whose bytes fit 32 bits; beyond the heap's signed requests the
  // heap refuses them, and containers report that as bad_alloc too.
  EXPECT_EQ(shmAallocator<char>().max_size(), 0xFFFFFFFFu);
  EXPECT_EQ(shmAallocator<double>().max_size(), 0xFFFFFFFFu / 8);
  std::vector<char, shmAallocator<char>> chars;
  EXPECT_THROW(chars.reserve(3u << 30), std::bad_alloc);
  EXPECT_EQ(statistics(), kFresh);

  {
    std::vector<std::uint64_t, shmAallocator<std::uint64_t>> values;
    for (std::uint64_t i = 0; i < 100000; ++i) values.push_back(i);
    EXPECT_EQ(heap()->toOffset(values.data()) != 0xFFFFFFFFu, true);
    std::basic_string<char, std::char_traits<char>, shmAallocator<char>> text(500, 'x');
    EXPECT_NE(heap()->toOffset(text.data()), 0xFFFFFFFFu);
    EXPECT_EQ(values[99999], 99999u);
  }
  EXPECT_EQ(heap()->checkInvariants(), "");
  EXPECT_EQ(statistics(), kFresh);
}

// Copies and drops of one owner from several threads, without the mutex.
TEST_F(ObjectTest, CountsChangeAtomically) {
  std::int32_t destroyed = 0;
  TrackedPtr owner;
  {
    ShmLock lock;
    owner = makeShmShared(new Tracked(&destroyed));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&owner] {
      for (int i = 0; i < 100000; ++i) TrackedPtr copy(owner);
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(owner.use_count(), 1);
  ShmLock lock;
  owner.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(statistics(), kFresh);
}

}  // namespace
