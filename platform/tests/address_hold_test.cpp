// The hold on the segment's address range: placed when the layer is loaded,
// replaced by a view there and back when the view goes, never mistaken for a
// mapping of anyone else.

#include "platform/address_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/tests/PlatformTest.h"
#include "tests/support/TempFolder.h"

namespace platform_test {
namespace {

const auto kHeldEnd = kHeldAddressBase + kHeldAddressSize;
char *const kInside = reinterpret_cast<char *>(0x44000000);

bool insideHeldRange(const void *p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= kHeldAddressBase && at < kHeldEnd;
}

// Where the system puts a page asked for inside the range, without forcing.
bool hintLandsElsewhere() {
  void *p = mmap(kInside, pageSize(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, pageSize());
  return !insideHeldRange(p);
}

TEST(AddressHoldTest, HeldFromLoadAndAgainAfterEveryView) {
  EXPECT_TRUE(hintLandsElsewhere());
  EXPECT_EQ(describeAddressUse(kHeldAddressBase, kHeldAddressSize), "");
  EXPECT_EQ(query(kBase).State, MEM_FREE);  // free to the layer's callers

  HANDLE section = createSection(uniqueName("held.mem"), kHeldAddressSize);
  ASSERT_NE(section, nullptr);
  const SIZE_T page = pageSize();
  // The whole range, then a part of it in the middle: the hold comes back
  // each time, and a later view finds the pages free.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(mapAt(section, kBase), kBase);
    ASSERT_EQ(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), kBase);
    std::strcpy(kBase, "view");
    EXPECT_EQ(mapAt(section, kInside, 2 * page), nullptr);  // a view is no hold
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(UnmapViewOfFile(kBase));
    EXPECT_TRUE(hintLandsElsewhere());

    ASSERT_EQ(mapAt(section, kInside, 2 * page), kInside);
    EXPECT_STREQ(kInside, "view");
    EXPECT_TRUE(UnmapViewOfFile(kInside));
    EXPECT_TRUE(hintLandsElsewhere());
    EXPECT_EQ(describeAddressUse(kHeldAddressBase, kHeldAddressSize), "");
  }
  EXPECT_TRUE(CloseHandle(section));
}

// Whatever else sits in the range (made before the layer loaded, or over its
// hold) is neither replaced nor unmapped: the view fails and the mapping is
// named.
TEST(AddressHoldTest, AnythingElseInTheRangeStaysAndIsNamed) {
  tarn::test::TempFolder folder("hold");
  const std::string file = folder / "mapped";
  {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(pageSize())), 0);
    close(fd);
  }
  const struct {
    const char *what;
    bool fromFile;
    std::string named;
  } cases[] = {
      {"anonymous memory", false, "anonymous at 0x44000000\u20130x44001000"},
      {"a file", true, file + " at 0x44000000\u20130x44001000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = forkChild([&] {
      const int fd = c.fromFile ? open(file.c_str(), O_RDWR | O_CLOEXEC) : -1;
      void *taken =
          mmap(kInside, pageSize(), PROT_READ | PROT_WRITE,
               MAP_FIXED | (c.fromFile ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS), fd, 0);
      CHILD_CHECK(taken == kInside);
      std::strcpy(kInside, "theirs");
      HANDLE section = createSection("", kHeldAddressSize);
      CHILD_CHECK(section != nullptr);
      SetLastError(0);
      CHILD_CHECK(mapAt(section, kBase) == nullptr);
      CHILD_CHECK(GetLastError() == ERROR_INVALID_ADDRESS);
      CHILD_CHECK(std::strcmp(kInside, "theirs") == 0);
      CHILD_CHECK(describeAddressUse(kHeldAddressBase, kHeldAddressSize) == c.named);
      // The free pages below it are still the layer's to use.
      CHILD_CHECK(mapAt(section, kBase, kInside - kBase) == kBase);
      CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));
      CHILD_CHECK(std::strcmp(kInside, "theirs") == 0);
      return 0;
    });
    EXPECT_EQ(exitCode(waitStatus(child)), 0);
  }
}

}  // namespace
}  // namespace platform_test
