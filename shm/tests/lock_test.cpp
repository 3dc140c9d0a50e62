// The recursive per-thread lock, the store's named mutex and the handle.
#include "shm/Lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "shm/ShmContext.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KernelObjects.h"
#include "tests/support/Signal.h"

namespace {

using namespace std::chrono_literals;
using tarn::test::forkAttachedChild;
using tarn::test::removeStoreObjects;
using tarn::test::Signal;
using tarn::test::uniqueStorePath;
using tarn::test::waitChild;

// Counts how often the underlying object is waited on and given back.
class CountingLock : public CLock {
 public:
  std::atomic<int> acquires{0};
  std::atomic<int> releases{0};

 protected:
  void Acquire() override {
    mutex.lock();
    ++acquires;
  }
  void Release() override {
    ++releases;
    mutex.unlock();
  }

 private:
  std::mutex mutex;
};

TEST(CLockTest, NestedLocksWaitOnceAndReleaseAtTheLastUnlock) {
  CountingLock lock;
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.acquires, 1);
  EXPECT_EQ(lock.Depth(), 2);
  EXPECT_EQ(lock.OwnerThread(), GetCurrentThreadId());
  lock.Unlock();
  EXPECT_EQ(lock.releases, 0);
  EXPECT_EQ(lock.Depth(), 1);
  EXPECT_EQ(lock.OwnerThread(), GetCurrentThreadId());
  lock.Unlock();
  EXPECT_EQ(lock.releases, 1);
  EXPECT_EQ(lock.Depth(), 0);
  EXPECT_EQ(lock.OwnerThread(), 0u);
}

TEST(CLockTest, UnlockByAThreadThatDoesNotHoldItChangesNothing) {
  CountingLock lock;
  std::thread([&] { lock.Unlock(); }).join();  // free lock
  EXPECT_EQ(lock.releases, 0);
  lock.Lock();
  std::thread([&] { lock.Unlock(); }).join();
  EXPECT_EQ(lock.releases, 0);
  EXPECT_EQ(lock.Depth(), 1);
  EXPECT_EQ(lock.OwnerThread(), GetCurrentThreadId());
  lock.Unlock();
  EXPECT_EQ(lock.releases, 1);
}

TEST(CLockTest, SecondThreadGetsTheLockAfterTheOwnersLastUnlock) {
  CountingLock lock;
  lock.Lock();
  lock.Lock();
  std::atomic<bool> acquired{false};
  DWORD secondId = 0, ownerSeen = 0;
  std::int32_t depthSeen = 0;
  std::thread second([&] {
    secondId = GetCurrentThreadId();
    lock.Lock();
    ownerSeen = lock.OwnerThread();
    depthSeen = lock.Depth();
    acquired = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired);
  lock.Unlock();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired);
  lock.Unlock();
  second.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(ownerSeen, secondId);
  EXPECT_EQ(depthSeen, 1);
  EXPECT_EQ(lock.acquires, 2);
}

TEST(CHandleTest, ClosesOnceAndNeverAnInvalidHandle) {
  CHandle never;  // INVALID_HANDLE_VALUE: destroyed without a close
  EXPECT_FALSE(never.IsValid());
  never.Close();
  EXPECT_EQ(never.Get(), INVALID_HANDLE_VALUE);

  CHandle handle;
  handle.Set(CreateMutexA(nullptr, FALSE, nullptr));
  ASSERT_TRUE(handle.IsValid());
  handle.Close();
  EXPECT_EQ(handle.Get(), nullptr);
  EXPECT_FALSE(handle.IsValid());
  handle.Close();  // a second close does nothing
  EXPECT_EQ(handle.Get(), nullptr);
}

class ProcessLockTest : public ::testing::Test {
 protected:
  void TearDown() override { removeStoreObjects(path); }
  std::string path = uniqueStorePath("lock");
  std::string name = ShmContext::mutexName(path.c_str());
};

// Two processes open one name: the first made it, the second did not, and
// each keeps the other out while it holds the mutex. Whoever gets the mutex
// second must already have the holder's "releasing" byte.
TEST_F(ProcessLockTest, TwoProcessesExcludeEachOther) {
  Signal toChild, toParent;
  const pid_t child = forkAttachedChild([&] {
    if (toChild.wait() != 1) return 10;
    CProcessLock lock(name.c_str());
    if (lock.IsCreated() || !lock.IsValid()) return 11;
    lock.Lock();
    toParent.post(2);  // holding
    std::this_thread::sleep_for(100ms);
    toParent.post(4);  // releasing
    lock.Unlock();
    if (toChild.wait() != 3) return 12;  // the parent holds it
    lock.Lock();
    const int released = toChild.wait(0);
    lock.Unlock();
    return released == 5 ? 0 : 13;
  });
  CProcessLock lock(name.c_str());
  EXPECT_TRUE(lock.IsCreated());
  EXPECT_TRUE(lock.IsValid());
  toChild.post(1);
  ASSERT_EQ(toParent.wait(), 2);
  lock.Lock();
  EXPECT_EQ(toParent.wait(0), 4);
  toChild.post(3);
  std::this_thread::sleep_for(100ms);
  toChild.post(5);
  lock.Unlock();
  EXPECT_EQ(waitChild(child), 0);
}

}  // namespace
