// Mutexes, named and unnamed: shared across processes, not recursive, handed
// on when their owner ends, and sound when their creator dies halfway.

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fault_injection.h"
#include "platform/tests/PlatformTest.h"

namespace platform_test {
namespace {

TEST(NamedMutexTest, FirstOpenerCreatesItAndAnotherProcessSharesIt) {
  const std::string name = uniqueName("mutex");
  SetLastError(ERROR_ALREADY_EXISTS);  // callers do not clear it first
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  // Meaningful only because of the stale value set above: a fresh create must overwrite it with
  // success.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);

  // Each signal is posted by one side and waited on by the other, in the order parentHolds,
  // childTried, parentReleased, childHolds, parentTried, so every check below runs while the
  // intended process holds the mutex.
  Signal parentHolds, childTried, parentReleased, childHolds, parentTried;
  pid_t child = forkChild([&] {
    HANDLE theirs = CreateMutexA(nullptr, FALSE, name.c_str());
    CHILD_CHECK(theirs != nullptr);
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    CHILD_CHECK(parentHolds.wait());
    // Both a zero and a 30 ms wait must time out while the parent holds it.
    CHILD_CHECK(WaitForSingleObject(theirs, 0) == WAIT_TIMEOUT);
    CHILD_CHECK(WaitForSingleObject(theirs, 30) == WAIT_TIMEOUT);
    childTried.post();
    CHILD_CHECK(parentReleased.wait());
    CHILD_CHECK(WaitForSingleObject(theirs, INFINITE) == WAIT_OBJECT_0);
    childHolds.post();
    CHILD_CHECK(parentTried.wait());
    CHILD_CHECK(ReleaseMutex(theirs));
    CHILD_CHECK(CloseHandle(theirs));
    return 0;
  });
  parentHolds.post();
  ASSERT_TRUE(childTried.wait());
  EXPECT_TRUE(ReleaseMutex(mutex));
  parentReleased.post();
  ASSERT_TRUE(childHolds.wait());
  // The child holds it now, so the parent's own handle cannot take it.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  parentTried.post();
  EXPECT_EQ(exitCode(waitStatus(child)), 0);
  // The child released before it exited, so the mutex is free and not abandoned.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));

  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(exists(name));
  // With the name gone, this is a fresh creation again.
  HANDLE anew = CreateMutexA(nullptr, FALSE, name.c_str());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(anew));
}

TEST(NamedMutexTest, TwoHandlesInOneProcessAreTwoHolders) {
  const std::string name = uniqueName("twice");
  HANDLE first = CreateMutexA(nullptr, FALSE, name.c_str());
  HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_TRUE(first && second);
  // The last error reflects the second create, which found the name.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  Signal taken, mayRelease;
  std::thread holder([&] {
    EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    taken.post();
    mayRelease.wait();
    EXPECT_TRUE(ReleaseMutex(first));
  });
  ASSERT_TRUE(taken.wait());
  // The holder thread owns it through first, so second cannot take it without waiting.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  mayRelease.post();
  EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(second));
  holder.join();

  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(exists(name));  // the second handle keeps it
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_FALSE(exists(name));
}

// The same rules for a process-local (unnamed) and a named mutex.
class MutexTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    // A null parameter makes an unnamed mutex and leaves name_ empty.
    name_ = GetParam() ? uniqueName(GetParam()) : "";
    mutex_ = CreateMutexA(nullptr, FALSE, GetParam() ? name_.c_str() : nullptr);
    ASSERT_NE(mutex_, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  }
  void TearDown() override {
    EXPECT_TRUE(CloseHandle(mutex_));
    if (GetParam()) {
      // Closing the only handle must remove the name.
      EXPECT_FALSE(exists(name_));
    }
  }
  std::string name_;
  HANDLE mutex_ = nullptr;
};

TEST_P(MutexTest, IsNotRecursiveAndOnlyItsOwnerReleasesIt) {
  ASSERT_EQ(WaitForSingleObject(mutex_, INFINITE), WAIT_OBJECT_0);
  // A second wait by the owner fails at once with ERROR_POSSIBLE_DEADLOCK for every timeout,
  // INFINITE included, instead of blocking.
  for (DWORD wait : {DWORD{0}, DWORD{20}, INFINITE}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(mutex_, wait), WAIT_FAILED) << wait;
    EXPECT_EQ(GetLastError(), ERROR_POSSIBLE_DEADLOCK);
  }
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex_, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex_, 30), WAIT_TIMEOUT);
    // A thread that does not own it cannot release it.
    EXPECT_FALSE(ReleaseMutex(mutex_));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(mutex_));
  // One release undoes the one successful wait; there is no count left to release.
  EXPECT_FALSE(ReleaseMutex(mutex_));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_P(MutexTest, ThreadEndingWhileOwningAbandonsItToTheNextWaiter) {
  // Each round uses a new owner thread that ends holding it; the next wait reports WAIT_ABANDONED
  // whatever its timeout, 0 included.
  for (DWORD wait : {INFINITE, DWORD{0}, DWORD{5000}}) {
    std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(mutex_, INFINITE), WAIT_OBJECT_0); });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex_, wait), WAIT_ABANDONED) << wait;
    EXPECT_TRUE(ReleaseMutex(mutex_));
    EXPECT_EQ(WaitForSingleObject(mutex_, 0), WAIT_OBJECT_0);  // usable as before
    EXPECT_TRUE(ReleaseMutex(mutex_));
  }
}

// What CLock relies on for "no system call when uncontended": a child that
// may make none (strict seccomp) locks and unlocks, then ends itself.
TEST_P(MutexTest, UncontendedWaitAndReleaseMakeNoSystemCall) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own bookkeeping makes system calls";
#endif
  const DWORD parentThread = GetCurrentThreadId();
  pid_t child = forkChild([&] {
    const DWORD self = GetCurrentThreadId();  // fills the thread id cache
    CHILD_CHECK(self != parentThread);
    std::fflush(nullptr);
    // 77 marks strict mode as unavailable; the parent skips on it.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return 77;
    bool ok = true;
    // The && chain skips further calls once a round failed, so ok records the first failure.
    for (int i = 0; i < 1000; ++i) {
      ok = ok && GetCurrentThreadId() == self;
      ok = ok && WaitForSingleObject(mutex_, INFINITE) == WAIT_OBJECT_0;
      ok = ok && ReleaseMutex(mutex_);
    }
    syscall(SYS_exit, ok ? 0 : 1);  // all strict mode allows besides read/write
    // Not reached: SYS_exit does not return.
    return 2;
  });
  int status = waitStatus(child);
  if (exitCode(status) == 77) GTEST_SKIP() << "seccomp strict mode unavailable";
  // Strict mode kills the child with SIGKILL on any other system call, so a signal here means a
  // lock or unlock entered the kernel.
  EXPECT_EQ(exitCode(status), 0) << (WIFSIGNALED(status) ? "killed: it made a system call" : "");
}

// nullptr runs the suite as Unnamed, "rules" as Named.
INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, MutexTest, ::testing::Values(nullptr, "rules"),
                         [](const auto &info) { return info.param ? "Named" : "Unnamed"; });

TEST(MutexTest, RefusesWhatItDoesNotSupport) {
  // A mutex owned from creation is refused.
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    EXPECT_EQ(WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(bad));
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  HANDLE section = createSection("", pageSize());
  ASSERT_NE(section, nullptr);
  // A section handle is not waitable, and below a mutex handle is not mappable: each call checks
  // the handle's kind.
  EXPECT_EQ(WaitForSingleObject(section, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_EQ(mapAt(mutex, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_TRUE(CloseHandle(mutex));
  // The handle is already closed, so a second close fails.
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(NamedMutexTest, OwnerKilledHandsItToTheWaiter) {
  const std::string name = uniqueName("killed");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  Signal owns;
  pid_t child = forkChild([&] {
    HANDLE theirs = CreateMutexA(nullptr, FALSE, name.c_str());
    CHILD_CHECK(theirs != nullptr);
    CHILD_CHECK(WaitForSingleObject(theirs, INFINITE) == WAIT_OBJECT_0);
    owns.post();
    pause();
    return 0;
  });
  ASSERT_TRUE(owns.wait());
  std::thread killer([&] {
    // The parent's wait below, up to 10 s, has usually begun by the time the owner is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually waiting by then
    kill(child, SIGKILL);
  });
  // The killed owner's mutex passes to this waiter as abandoned, and this thread now owns it.
  EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_ABANDONED);
  killer.join();
  waitStatus(child);
  // Another thread still cannot take it, which shows this thread owns it.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); }).join();  // ours now
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(exists(name));
}

// The fault hooks are captureless lambdas, so they reach a test's Signal through this pointer; set
// before fork, the child's copy holds the same value.
Signal *g_creatorStopped = nullptr;

// Whether a lock request on the object of name waits in the kernel.
bool lockWaiterOn(const std::string &name) {
  struct stat st;
  if (stat(posixObjectPath(name.c_str()).c_str(), &st) != 0) return false;
  // A /proc/locks line gives the file as major:minor:inode, so inode 1234 is matched as ":1234 ",
  // and the "->" marks a request waiting behind another.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST(NamedMutexTest, CreatorDyingAloneBeforeReadyLeavesItToBeMadeAnew) {
  const std::string name = uniqueName("diedalone");
  pid_t child = forkChild([&] {
    // The hook kills the child partway through making the mutex.
    setMutexInitFaultForTesting([] { raise(SIGKILL); });
    CreateMutexA(nullptr, FALSE, name.c_str());
    return 1;
  });
  int status = waitStatus(child);
  // Must be that SIGKILL, not a timeout or an ordinary exit.
  ASSERT_TRUE(status != kTimedOut && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(exists(name));  // died halfway, as meant

  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  // No process held the half-made object, so this open makes a new mutex and reports success.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // nobody held it: a new one
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(exists(name));
}

TEST(NamedMutexTest, CreatorDyingBeforeReadyDoesNotWedgeAWaitingOpener) {
  const std::string name = uniqueName("diedwatched");
  Signal stopped;
  g_creatorStopped = &stopped;
  pid_t creator = forkChild([&] {
    setMutexInitFaultForTesting([] {
      g_creatorStopped->post();
      pause();
    });
    CreateMutexA(nullptr, FALSE, name.c_str());
    return 1;
  });
  ASSERT_TRUE(stopped.wait());

  HANDLE opened = nullptr;
  DWORD openError = 0;
  std::thread opener([&] {
    // Runs on its own thread because it blocks behind the stopped creator.
    opened = CreateMutexA(nullptr, FALSE, name.c_str());
    openError = GetLastError();
  });
  if (std::ifstream("/proc/locks")) {
    // Polls for up to 2000 × 5 ms = 10 s until the opener's lock request shows as waiting.
    for (int i = 0; i < 2000 && !lockWaiterOn(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(lockWaiterOn(name)) << "the opener should wait for the initialisation";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // most likely waiting by then
  }
  kill(creator, SIGKILL);
  opener.join();
  waitStatus(creator);
  g_creatorStopped = nullptr;

  ASSERT_NE(opened, nullptr);
  // The object existed when the opener came, so it reports ALREADY_EXISTS, yet gets a working
  // mutex.
  EXPECT_EQ(openError, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(opened));
  EXPECT_TRUE(CloseHandle(opened));
  EXPECT_FALSE(exists(name));
}

// The creator is killed after it made the object and before it gave it its
// size: the opener waiting behind it finds an empty object, which must still
// become a working mutex (touching the missing page raised SIGBUS).
TEST(NamedMutexTest, CreatorDyingBeforeSizingDoesNotCrashAWaitingOpener) {
  const std::string name = uniqueName("diedempty");
  Signal stopped;
  g_creatorStopped = &stopped;
  pid_t creator = forkChild([&] {
    // This hook stops the creator after the object exists but before it is sized.
    setAloneHolderFaultForTesting([] {
      g_creatorStopped->post();
      pause();
    });
    CreateMutexA(nullptr, FALSE, name.c_str());
    return 1;
  });
  ASSERT_TRUE(stopped.wait());
  // Safe to clear now: the child keeps its own copy of the pointer.
  g_creatorStopped = nullptr;

  // The opener is a separate process, so a SIGBUS kills only it and shows in its wait status.
  pid_t opener = forkChild([&] {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    CHILD_CHECK(mutex != nullptr);
    CHILD_CHECK(WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0);
    CHILD_CHECK(ReleaseMutex(mutex) && CloseHandle(mutex));
    return 0;
  });
  if (std::ifstream("/proc/locks")) {
    for (int i = 0; i < 2000 && !lockWaiterOn(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(lockWaiterOn(name)) << "the opener should wait for the creator";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // most likely waiting by then
  }
  kill(creator, SIGKILL);
  waitStatus(creator);
  const int status = waitStatus(opener);
  EXPECT_EQ(exitCode(status), 0) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
  EXPECT_FALSE(exists(name));
  // Removes a leftover name so that the end-of-run check does not report it a second time.
  if (exists(name)) shm_unlink(posixObjectName(name.c_str()).c_str());
}

// Two processes with two threads each add to a counter in a shared section
// under the named mutex: not one increment may be lost.
TEST(SharedCounterTest, TwoProcessesOfTwoThreadsCountExactly) {
  const std::string lockName = uniqueName("counter.lck");
  const std::string sectionName = uniqueName("counter.mem");
  constexpr int kRounds = 20000;
  // Each process runs two threads of kRounds locked increments, so 2 processes × 2 threads × 20000
  // = 80000 in all.
  auto count = [&](HANDLE mutex) {
    auto *counter = reinterpret_cast<volatile std::uint64_t *>(kBase);
    bool ok = true;
    auto rounds = [&] {
      for (int i = 0; i < kRounds; ++i) {
        if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) ok = false;
        // The read and the write are separate, so any gap in exclusion loses increments and the
        // total falls short.
        std::uint64_t value = *counter;
        *counter = value + 1;
        if (!ReleaseMutex(mutex)) ok = false;
      }
    };
    std::thread second(rounds);
    rounds();
    second.join();
    return ok;
  };
  Signal go;
  pid_t child = forkChild([&] {
    // Waits for the parent to create both objects first, which the ALREADY_EXISTS checks below
    // require.
    CHILD_CHECK(go.wait());
    HANDLE mutex = CreateMutexA(nullptr, FALSE, lockName.c_str());
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    HANDLE section = createSection(sectionName, pageSize());
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    // The child maps only after go and writes without committing, so the commit the parent makes
    // below must hold for this view too.
    CHILD_CHECK(mapAt(section, kBase) == kBase);
    CHILD_CHECK(count(mutex));
    CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section) && CloseHandle(mutex));
    return 0;
  });
  HANDLE mutex = CreateMutexA(nullptr, FALSE, lockName.c_str());
  HANDLE section = createSection(sectionName, pageSize());
  ASSERT_TRUE(mutex && section);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  // The section is reserve-only by default, so the counter's page is committed before either
  // process writes.
  ASSERT_EQ(VirtualAlloc(kBase, sizeof(std::uint64_t), MEM_COMMIT, PAGE_READWRITE), kBase);
  go.post();
  EXPECT_TRUE(count(mutex));
  EXPECT_EQ(exitCode(waitStatus(child)), 0);
  // Every increment counted: 4 × 20000.
  EXPECT_EQ(*reinterpret_cast<std::uint64_t *>(kBase), 4u * kRounds);
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_TRUE(CloseHandle(mutex));
}

}  // namespace
}  // namespace platform_test
