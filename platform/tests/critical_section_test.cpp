// What belongs to one thread: critical sections, its last error and its id.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tests/PlatformTest.h"

namespace platform_test {
namespace {

TEST(CriticalSectionTest, NestsOnOneThreadAndExcludesOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  // The spin count starts at 0; each set returns the previous one.
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 4000), 0u);
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 100), 4000u);
  EnterCriticalSection(&section);
  // The same thread enters twice without blocking: it nests, so one leave below still leaves it
  // held.
  EnterCriticalSection(&section);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  LeaveCriticalSection(&section);
  // Gives the other thread time to block on the section.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);  // still held once
  LeaveCriticalSection(&section);
  other.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&section);
}

TEST(ThreadStateTest, LastErrorAndThreadIdBelongToTheCallingThread) {
  SetLastError(ERROR_DISK_FULL);
  const DWORD mainId = GetCurrentThreadId();
  EXPECT_EQ(mainId, static_cast<DWORD>(gettid()));
  std::thread other([&] {
    // A new thread starts with no error, whatever its creator set.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    EXPECT_NE(GetCurrentThreadId(), mainId);
  });
  other.join();
  // The other thread's ERROR_ACCESS_DENIED did not reach this one.
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // A fork()ed child's thread is another thread.
  pid_t child =
      forkChild([] { return GetCurrentThreadId() == static_cast<DWORD>(gettid()) ? 0 : 1; });
  // Exit 0 means the child's id is its own gettid, not one kept from the parent.
  EXPECT_EQ(exitCode(waitStatus(child)), 0);
}

}  // namespace
}  // namespace platform_test
