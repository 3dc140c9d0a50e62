// Sections and their views: bytes and commits seen by every process, a
// section's life after its holders, and commits the system cannot back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fault_injection.h"
#include "platform/tests/PlatformTest.h"

namespace platform_test {
namespace {

// The parent creates the section and the child only opens it. The child then sees the parent's
// bytes and its one-page commit. Its own commit of page 3 leaves pages 0 through 3 committed,
// because the committed part runs from the view's base up to the highest page committed so far.
TEST(SectionTest, AnotherProcessSeesItsBytesAndCommitsAsItsCreatorDoes) {
  const SIZE_T page = pageSize();
  const SIZE_T size = 16 * page;
  const std::string name = uniqueName("shared.mem");
  Signal parentCommitted, childCommitted, parentChecked;
  // The child opens only after the parent has committed, so it finds an existing section with one
  // page already committed.
  pid_t child = forkChild([&] {
    CHILD_CHECK(parentCommitted.wait());
    HANDLE section = createSection(name, size);
    CHILD_CHECK(section != nullptr);
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    CHILD_CHECK(mapAt(section, kBase) == kBase);
    MEMORY_BASIC_INFORMATION info = query(kBase);
    // The commit made in the other process shows up in this process's query as soon as the view is
    // mapped.
    CHILD_CHECK(info.State == MEM_COMMIT && info.RegionSize == page);
    CHILD_CHECK(std::strcmp(kBase, "parent") == 0);
    std::strcpy(kBase + 100, "child on the parent's page");
    // An address ten bytes into page 3 rounds down to the page start, which is what the call
    // returns.
    CHILD_CHECK(VirtualAlloc(kBase + 3 * page + 10, 1, MEM_COMMIT, PAGE_READWRITE) ==
                kBase + 3 * page);
    // Pages 1 and 2 count as committed too: 1 page grows to 4.
    CHILD_CHECK(query(kBase).RegionSize == 4 * page);
    std::strcpy(kBase + 3 * page, "child");
    childCommitted.post();
    CHILD_CHECK(parentChecked.wait());
    // Page 2 was never committed on its own. The child's commit of page 3 covered it, so the
    // parent could write there without a commit.
    CHILD_CHECK(std::strcmp(kBase + 2 * page, "parent on a page the child committed") == 0);
    CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));
    return 0;
  });

  SetLastError(ERROR_ALREADY_EXISTS);  // the caller clears it; the call must set it anyway
  HANDLE section = createSection(name, size);
  ASSERT_NE(section, nullptr);
  // ERROR_SUCCESS tells this caller that it created the section. The child's later open of the
  // same name gets ERROR_ALREADY_EXISTS instead.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  // A query at an unaligned address reports from the page base. Straight after mapping, all 16
  // pages are reserved and none are committed.
  MEMORY_BASIC_INFORMATION info = query(kBase + 5);
  EXPECT_EQ(info.BaseAddress, kBase);
  EXPECT_EQ(info.AllocationBase, kBase);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, size);
  EXPECT_EQ(info.Type, MEM_MAPPED);
  // Committing one byte commits the whole first page.
  ASSERT_EQ(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), kBase);
  std::strcpy(kBase, "parent");
  parentCommitted.post();

  ASSERT_TRUE(childCommitted.wait());
  info = query(kBase);  // the child's commit, seen here
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.RegionSize, 4 * page);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  // A query in the reserved tail starts at the queried page and runs to the end of the view: 16 −
  // 5 = 11 pages.
  info = query(kBase + 5 * page);
  EXPECT_EQ(info.BaseAddress, kBase + 5 * page);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, size - 5 * page);
  EXPECT_STREQ(kBase + 100, "child on the parent's page");
  EXPECT_STREQ(kBase + 3 * page, "child");
  std::strcpy(kBase + 2 * page, "parent on a page the child committed");
  parentChecked.post();
  // The child unmaps and closes before exiting, so from here on the parent is the only holder.
  EXPECT_EQ(exitCode(waitStatus(child)), 0);

  // A commit below the top changes nothing; one past the view fails.
  EXPECT_EQ(VirtualAlloc(kBase + page + 1, 10, MEM_COMMIT, PAGE_READWRITE), kBase + page);
  // A commit inside the committed part leaves its size at 4 pages.
  EXPECT_EQ(query(kBase).RegionSize, 4 * page);
  // Pages 15 and 16 run one page past the 16-page view. The call fails, and the committed size
  // stays at 4 pages.
  EXPECT_EQ(VirtualAlloc(kBase + 15 * page, 2 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(query(kBase).RegionSize, 4 * page);

  // The view alone keeps the section.
  EXPECT_TRUE(CloseHandle(section));
  // With its handle closed, the parent's mapped view still keeps the name alive.
  EXPECT_TRUE(exists(name));
  EXPECT_STREQ(kBase, "parent");
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  // Unmapping the last view removes the name.
  EXPECT_FALSE(exists(name));
  // A second unmap of the same address fails.
  EXPECT_FALSE(UnmapViewOfFile(kBase));
}

// The child holds only a handle and maps no view. That is enough to keep the section's committed
// page and its bytes after the creator unmaps and closes.
TEST(SectionTest, OutlivesItsCreatorWhileAnotherProcessHoldsIt) {
  const std::string name = uniqueName("outlives.mem");
  HANDLE section = createSection(name, pageSize());
  ASSERT_EQ(mapAt(section, kBase), kBase);
  ASSERT_NE(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::strcpy(kBase, "kept");
  Signal holds, mayGo;
  pid_t child = forkChild([&] {
    HANDLE theirs = createSection(name, pageSize());
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    holds.post();
    CHILD_CHECK(mayGo.wait());
    CHILD_CHECK(CloseHandle(theirs));
    return 0;
  });
  ASSERT_TRUE(holds.wait());
  // From here the child's handle is the only thing that holds the section.
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));

  // Reopening finds the same section, with its commit and the bytes "kept".
  section = createSection(name, pageSize());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  EXPECT_EQ(query(kBase).State, MEM_COMMIT);
  EXPECT_STREQ(kBase, "kept");
  mayGo.post();
  EXPECT_EQ(exitCode(waitStatus(child)), 0);
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
  // The child closed its handle before exiting, so this close ends the last hold and the name
  // goes.
  EXPECT_FALSE(exists(name));
}

// The three ways the section's only holder can leave.
enum class HolderEnd { kCloses, kExitsWithoutClosing, kIsKilled };

class SectionAfterHoldersTest : public ::testing::TestWithParam<HolderEnd> {};

// Whatever way its last holder went, the next opener makes the section anew:
// no stale bytes, nothing committed.
TEST_P(SectionAfterHoldersTest, NextOpenerFindsItNew) {
  const SIZE_T size = 8 * pageSize();
  const std::string name = uniqueName("gone.mem");
  Signal filled;
  // The child creates the section fresh and fills two committed pages with 0x5a. It then leaves in
  // the way the parameter picks.
  pid_t child = forkChild([&] {
    HANDLE section = createSection(name, size);
    CHILD_CHECK(GetLastError() == ERROR_SUCCESS);
    CHILD_CHECK(mapAt(section, kBase) == kBase);
    CHILD_CHECK(VirtualAlloc(kBase, 2 * pageSize(), MEM_COMMIT, PAGE_READWRITE) == kBase);
    std::memset(kBase, 0x5a, 2 * pageSize());
    switch (GetParam()) {
      case HolderEnd::kCloses:
        CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));
        filled.post();
        return 0;
      case HolderEnd::kExitsWithoutClosing:
        filled.post();
        // std::exit ends the process without unmapping the view or closing the handle.
        std::exit(0);
      case HolderEnd::kIsKilled:
        filled.post();
        // Blocks until the parent sends SIGKILL, so the process never closes anything itself.
        pause();
    }
    // Only reached for a value other than the three enumerators.
    return 1;
  });
  ASSERT_TRUE(filled.wait());
  // The kill comes after `filled`, so the pages have been written before the child dies.
  if (GetParam() == HolderEnd::kIsKilled) kill(child, SIGKILL);
  int status = waitStatus(child);
  // For the killed child, the name is not checked before the reopen. The checks below still
  // require the next opener to create the section anew (ERROR_SUCCESS).
  if (GetParam() != HolderEnd::kIsKilled) {
    EXPECT_EQ(exitCode(status), 0);
    EXPECT_FALSE(exists(name)) << "its last holder removes the name";
  }

  HANDLE section = createSection(name, size);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  MEMORY_BASIC_INFORMATION info = query(kBase);
  // A fresh section is wholly reserved, with nothing committed.
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, size);
  ASSERT_EQ(VirtualAlloc(kBase, 2 * pageSize(), MEM_COMMIT, PAGE_READWRITE), kBase);
  // Zero, not 0x5a: none of the old bytes survive.
  EXPECT_EQ(kBase[0], 0);
  EXPECT_EQ(kBase[2 * pageSize() - 1], 0);
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_FALSE(exists(name));
}

INSTANTIATE_TEST_SUITE_P(HolderEnds, SectionAfterHoldersTest,
                         ::testing::Values(HolderEnd::kCloses, HolderEnd::kExitsWithoutClosing,
                                           HolderEnd::kIsKilled),
                         [](const auto &info) {
                           switch (info.param) {
                             case HolderEnd::kCloses:
                               return "Closes";
                             case HolderEnd::kExitsWithoutClosing:
                               return "ExitsWithoutClosing";
                             default:
                               return "IsKilled";
                           }
                         });

// Two processes keep opening, using and detaching one section, detaching
// outside the store mutex as the segment context does, with a widened window
// between an opener's open and its lock. Every opener must land on the one
// live section: a fresh one only when nobody else is attached, the live one
// (with every earlier increment) otherwise.
TEST(SectionTest, DetachRacingWithOpenersIsHarmless) {
  const std::string lockName = uniqueName("race.lck");
  const std::string sectionName = uniqueName("race.mem");
  // Kept in memory shared by both children. `attached` counts the processes that have counted
  // themselves in, under the mutex. `count` holds the increments made to the current section.
  struct Truth {
    int attached;
    std::uint64_t count;
  };
  // A MAP_SHARED anonymous mapping made before the forks is seen by both children.
  auto *truth = static_cast<Truth *>(
      mmap(nullptr, sizeof(Truth), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(truth, MAP_FAILED);
  *truth = Truth{0, 0};
  auto churn = [&]() -> int {
    // Installed inside each child, so only the churning processes sleep between open and lock.
    setHolderOpenFaultForTesting([] { usleep(100); });
    // A named mutex serializes the updates to `truth` across the two children.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, lockName.c_str());
    CHILD_CHECK(mutex != nullptr);
    auto *counter = reinterpret_cast<volatile std::uint64_t *>(kBase);
    for (int i = 0; i < 300; ++i) {
      CHILD_CHECK(WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0);
      HANDLE section = createSection(sectionName, pageSize());
      const bool created = GetLastError() == ERROR_SUCCESS;
      CHILD_CHECK(section != nullptr && mapAt(section, kBase) == kBase);
      CHILD_CHECK(VirtualAlloc(kBase, 8, MEM_COMMIT, PAGE_READWRITE) == kBase);
      // A newly created section is only allowed when no other process is counted in, and it must
      // start with a zero counter. The expected count restarts with it.
      if (created) {
        CHILD_CHECK(truth->attached == 0);
        CHILD_CHECK(*counter == 0);
        truth->count = 0;
      }
      // An existing section must carry every increment recorded since it was created.
      CHILD_CHECK(*counter == truth->count);
      *counter = *counter + 1;
      ++truth->count;
      ++truth->attached;
      CHILD_CHECK(ReleaseMutex(mutex));
      // Yielding every third round varies how the two processes interleave.
      if (i % 3 == 0) std::this_thread::yield();
      CHILD_CHECK(WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0);
      // The count drops under the mutex, but the unmap and close below happen outside it. So an
      // opener may still find this section live while `attached` is already 0. It then gets
      // ERROR_ALREADY_EXISTS, and the counter check still holds.
      --truth->attached;
      CHILD_CHECK(ReleaseMutex(mutex));
      CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));
    }
    CHILD_CHECK(CloseHandle(mutex));
    return 0;
  };
  pid_t first = forkChild(churn);
  pid_t second = forkChild(churn);
  EXPECT_EQ(exitCode(waitStatus(first)), 0);
  EXPECT_EQ(exitCode(waitStatus(second)), 0);
  // Once both children have exited, neither the section name nor the mutex name remains.
  EXPECT_FALSE(exists(sectionName));
  EXPECT_FALSE(exists(lockName));
  munmap(truth, sizeof(Truth));
}

TEST(SectionTest, MapViewNeverReplacesWhatIsMapped) {
  const SIZE_T page = pageSize();
  // An empty name makes an unnamed section of two pages.
  HANDLE section = createSection("", 2 * page);
  ASSERT_NE(section, nullptr);
  // Passing nullptr lets the call pick the address.
  auto *anywhere = static_cast<char *>(mapAt(section, nullptr));
  ASSERT_NE(anywhere, nullptr);
  auto *occupied = static_cast<char *>(
      mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(occupied, MAP_FAILED);
  std::memset(occupied, 0xab, 4 * page);
  // Leaves one free page at `occupied`, with three mapped pages above it.
  munmap(occupied, page);  // a free page right below mapped ones

  // At occupied + page the view would land wholly on mapped pages. At `occupied` it starts on the
  // free page but its second page runs onto a mapped one.
  for (char *base : {occupied + page, occupied}) {  // wholly and partly taken
    SetLastError(0);
    EXPECT_EQ(mapAt(section, base), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    // Each failed attempt leaves the existing mapping and its bytes as they were.
    EXPECT_EQ(static_cast<unsigned char>(occupied[page]), 0xab);
    EXPECT_EQ(static_cast<unsigned char>(occupied[2 * page]), 0xab);
  }
  EXPECT_FALSE(mapped(occupied));
  // The partly free attempt did not take the free page either.
  EXPECT_EQ(query(occupied).State, MEM_FREE);

  ASSERT_EQ(mapAt(section, kBase), kBase);
  ASSERT_NE(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::strcpy(kBase, "first view");
  // kBase already holds a view, kBase + page overlaps its second page, and the last address is not
  // page-aligned. Each call is refused.
  EXPECT_EQ(mapAt(section, kBase), nullptr);
  EXPECT_EQ(mapAt(section, kBase + page), nullptr);
  EXPECT_EQ(mapAt(section, kBase + 2 * page + 1), nullptr);  // not on a page
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_STREQ(kBase, "first view");
  // Two views of one section share bytes, so the text written through kBase appears at the other
  // view.
  EXPECT_STREQ(anywhere, "first view");  // one section, two views
  for (char *view : {kBase, anywhere}) EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(CloseHandle(section));
  // Releases the three anonymous pages still mapped.
  munmap(occupied + page, 3 * page);
}

TEST(SectionTest, RefusesWhatItDoesNotSupport) {
  int fd = 0;
  // A real file handle is refused with ERROR_INVALID_HANDLE.
  EXPECT_EQ(
      CreateFileMappingA(reinterpret_cast<HANDLE>(&fd), nullptr, PAGE_READWRITE, 0, 4096, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A high size word of 0 with a low word of 0 asks for zero bytes. A high word of 1 asks for 2^32
  // + 4096 bytes. Both fail with ERROR_INVALID_PARAMETER.
  for (DWORD high : {0u, 1u}) {
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, high,
                                 high ? 4096 : 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  HANDLE section = createSection("", pageSize());
  // A view at a nonzero offset, here one page in, is refused.
  EXPECT_EQ(MapViewOfFileEx(section, FILE_MAP_WRITE, 0, static_cast<DWORD>(pageSize()), 0, nullptr),
            nullptr);
  // A two-page view of a one-page section is refused.
  EXPECT_EQ(mapAt(section, nullptr, 2 * pageSize()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(section));
}

TEST(SectionTest, WithoutReserveEverythingIsCommittedAtOnce) {
  const std::string name = uniqueName("committed.mem");
  // Passing PAGE_READWRITE commits all three pages when the section is created.
  HANDLE section = createSection(name, 3 * pageSize(), PAGE_READWRITE);
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  MEMORY_BASIC_INFORMATION info = query(kBase + pageSize());
  EXPECT_EQ(info.State, MEM_COMMIT);
  // Queried at page 1, the committed region runs to the end of the view: 2 pages.
  EXPECT_EQ(info.RegionSize, 2 * pageSize());
  // The last byte can be written without any VirtualAlloc.
  kBase[3 * pageSize() - 1] = 1;
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
}

enum class Shortage { kFullFileSystem, kFileSizeLimit };

class CommitShortageTest : public ::testing::TestWithParam<Shortage> {};

// A commit the system cannot back reports it and commits nothing; smaller
// commits go on working. Provoked in a child: a 1 MiB /dev/shm of its own (a
// private mount namespace), or a 1 MiB file size limit.
TEST_P(CommitShortageTest, FailsAndCommitsNothing) {
  // 1 MiB, which is both the tmpfs size and the file size limit.
  const SIZE_T kMiB = 1 << 20;
  const std::string name = uniqueName("short.mem");
  const std::string fullName = uniqueName("shortfull.mem");
  pid_t child = forkChild([&] {
    if (GetParam() == Shortage::kFullFileSystem) {
      // Exit code 77 tells the parent to skip the test rather than fail it.
      if (!tarn::test::mountPrivateShm("1m")) return 77;
    } else {
      // With SIGXFSZ ignored, going over the file size limit gives an error instead of killing the
      // child.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{kMiB, kMiB};
      CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    }
    // A 4 MiB section, only reserved, is bigger than either 1 MiB limit.
    HANDLE section = createSection(name, 4 * kMiB);
    CHILD_CHECK(section != nullptr && mapAt(section, kBase) == kBase);
    // A 64 KiB commit fits under the limit.
    CHILD_CHECK(VirtualAlloc(kBase, 64 << 10, MEM_COMMIT, PAGE_READWRITE) == kBase);
    std::strcpy(kBase, "before");
    SetLastError(0);
    // A commit at 2 MiB would stretch the committed part past 1 MiB, so it fails with
    // ERROR_DISK_FULL.
    CHILD_CHECK(VirtualAlloc(kBase + 2 * kMiB, 1, MEM_COMMIT, PAGE_READWRITE) == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_DISK_FULL);
    MEMORY_BASIC_INFORMATION info = query(kBase);
    // The failed commit left the committed part at 64 KiB.
    CHILD_CHECK(info.State == MEM_COMMIT && info.RegionSize == 64 << 10);
    CHILD_CHECK(query(kBase + (64 << 10)).State == MEM_RESERVE);
    // 100000 bytes is under 1 MiB, so this commit still succeeds, and the earlier bytes are kept.
    CHILD_CHECK(VirtualAlloc(kBase + 100000, 1, MEM_COMMIT, PAGE_READWRITE) != nullptr);
    CHILD_CHECK(std::strcmp(kBase, "before") == 0);
    CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));

    // A section committed whole at creation fails as a whole, leaving no name.
    SetLastError(0);
    // Committing all 4 MiB at creation goes over the limit, so the create fails.
    CHILD_CHECK(createSection(fullName, 4 * kMiB, PAGE_READWRITE) == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_DISK_FULL);
    CHILD_CHECK(!exists(fullName));
    return 0;
  });
  int code = exitCode(waitStatus(child));
  // Only the child's exit code 77 turns the run into a skip.
  if (code == 77) GTEST_SKIP() << "cannot mount a private /dev/shm here";
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Shortages, CommitShortageTest,
                         ::testing::Values(Shortage::kFullFileSystem, Shortage::kFileSizeLimit),
                         [](const auto &info) {
                           // Gives each parameter a readable test name.
                           return info.param == Shortage::kFullFileSystem ? "FullFileSystem"
                                                                          : "FileSizeLimit";
                         });

}  // namespace
}  // namespace platform_test
