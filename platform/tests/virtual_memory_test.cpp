// Memory a process reserves for itself: reserve, commit, decommit, release.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "platform/tests/PlatformTest.h"

namespace platform_test {
namespace {

TEST(PrivateMemoryTest, ReserveCommitDecommitRelease) {
  const SIZE_T page = pageSize();
  auto *base = static_cast<char *>(VirtualAlloc(nullptr, 16 * page, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  // Querying an address inside a page reports that page's start, since VirtualQuery rounds the
  // address down to the page.
  MEMORY_BASIC_INFORMATION info = query(base + 7);
  EXPECT_EQ(info.BaseAddress, base);
  EXPECT_EQ(info.AllocationBase, base);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, 16 * page);
  EXPECT_EQ(info.Type, MEM_PRIVATE);

  // Pages 4 to 6: the range's first and last byte decide.
  ASSERT_EQ(VirtualAlloc(base + 4 * page + 7, 2 * page, MEM_COMMIT, PAGE_READWRITE),
            base + 4 * page);
  // Each entry gives a page index, its expected state and the length in pages of the run of that
  // state starting there.
  struct Expected {
    SIZE_T page;
    DWORD state;
    SIZE_T regionPages;
  };
  auto expectRegions = [&](std::initializer_list<Expected> regions) {
    for (const Expected &e : regions) {
      MEMORY_BASIC_INFORMATION got = query(base + e.page * page);
      EXPECT_EQ(got.State, e.state) << "page " << e.page;
      EXPECT_EQ(got.RegionSize, e.regionPages * page) << "page " << e.page;
    }
  };
  // The commit range runs from roundDown(4p+7)=4p to roundUp(6p+7)=7p, so it covers three pages; a
  // query at page 5 counts only forward, giving 2.
  expectRegions({{0, MEM_RESERVE, 4}, {4, MEM_COMMIT, 3}, {5, MEM_COMMIT, 2}, {7, MEM_RESERVE, 9}});
  std::memset(base + 4 * page, 0x11, 3 * page);

  // Decommitting the middle page splits the committed run into three one-page regions.
  EXPECT_TRUE(VirtualFree(base + 5 * page, page, MEM_DECOMMIT));
  expectRegions({{4, MEM_COMMIT, 1}, {5, MEM_RESERVE, 1}, {6, MEM_COMMIT, 1}});
  ASSERT_EQ(VirtualAlloc(base + 5 * page, page, MEM_COMMIT, PAGE_READWRITE), base + 5 * page);
  // Decommit maps fresh anonymous pages over the range, so a recommitted page reads zero while
  // page 6 keeps its bytes.
  EXPECT_EQ(base[5 * page], 0);  // decommitted contents are gone
  EXPECT_EQ(base[6 * page], 0x11);

  // Pages 15 to 16 run past the 16-page reservation.
  EXPECT_EQ(VirtualAlloc(base + 15 * page, 2 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  // MAP_FIXED_NOREPLACE refuses an address that is already reserved.
  EXPECT_EQ(VirtualAlloc(base + 8 * page, page, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(VirtualFree(base + page, 0, MEM_RELEASE));
  // Release needs the reservation's exact base and size 0.
  EXPECT_FALSE(VirtualFree(base, 16 * page, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Size 0 from the base decommits the whole reservation.
  EXPECT_TRUE(VirtualFree(base, 0, MEM_DECOMMIT));
  expectRegions({{0, MEM_RESERVE, 16}});
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(query(base).State, MEM_FREE);
  EXPECT_FALSE(mapped(base));

  auto *both = static_cast<char *>(
      VirtualAlloc(nullptr, 3 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(both, nullptr);
  expectRegions({});
  EXPECT_EQ(query(both).State, MEM_COMMIT);
  EXPECT_EQ(query(both).RegionSize, 3 * page);
  // The last byte shows the commit covers the whole rounded length.
  both[3 * page - 1] = 1;
  EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform_test
