// Process memory committed on demand and the store's shared section.
#include "shm/Memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "shm/ShmContext.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KernelObjects.h"
#include "tests/support/Signal.h"

namespace {

using tarn::test::forkAttachedChild;
using tarn::test::removeStoreObjects;
using tarn::test::Signal;
using tarn::test::uniqueStorePath;
using tarn::test::waitChild;

constexpr int kSegmentPages = kSegmentSize / 4096;
constexpr std::uint32_t kFirstChunk = 11186176;  // 2731 pages: a twelfth, whole pages

std::uint32_t committed(const CVirtualMemory &m) {
  return static_cast<std::uint32_t>(m.CommittedEnd() - m.GetData());
}

TEST(VirtualMemoryTest, NoPagesOrFewerCountAsOne) {
  for (int pages : {0, -3, 1}) {
    CVirtualMemory memory;
    ASSERT_TRUE(memory.Create(pages)) << pages;
    EXPECT_EQ(memory.GetSize(), CVirtualMemory::PageSize()) << pages;
    memory.GetData()[memory.GetSize() - 1] = 1;  // committed whole
  }
}

TEST(VirtualMemoryTest, CommitsGrowFromTheBottomInChunks) {
  CVirtualMemory memory;
  ASSERT_TRUE(memory.Create(kSegmentPages));
  ASSERT_EQ(CVirtualMemory::PageSize(), 4096u);
  unsigned char *data = memory.GetData();
  EXPECT_EQ(committed(memory), kFirstChunk);
  EXPECT_EQ(memory.CommitChunk(4096), 11184810u);
  EXPECT_EQ(memory.CommitChunk(4097), 4097u);

  // Below the committed end: nothing moves.
  EXPECT_TRUE(memory.Commit(data + 100, 5000));
  EXPECT_EQ(committed(memory), kFirstChunk);

  // More than a page: through the page of the last byte, even its first byte.
  EXPECT_TRUE(memory.Commit(data + kFirstChunk, 8193));
  EXPECT_EQ(committed(memory), kFirstChunk + 3 * 4096);
  data[kFirstChunk + 8192] = 1;

  // At most a page: a twelfth of the block from the request on.
  const std::uint32_t top = committed(memory);
  EXPECT_TRUE(memory.Commit(data + top, 8));
  EXPECT_EQ(committed(memory), top + kFirstChunk);

  // Near the end: exactly up to the end.
  EXPECT_TRUE(memory.Commit(data + kSegmentSize - 100, 10));
  EXPECT_EQ(committed(memory), kSegmentSize);
  data[kSegmentSize - 1] = 1;
  EXPECT_FALSE(memory.Commit(data + kSegmentSize, 10));  // not in the block

  memory.Free();
  EXPECT_EQ(memory.GetData(), nullptr);
  EXPECT_EQ(memory.GetSize(), 0u);
  EXPECT_EQ(memory.CommittedEnd(), nullptr);
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  void TearDown() override { removeStoreObjects(path); }
  std::string path = uniqueStorePath("memory");
  std::string name = ShmContext::segmentName(path.c_str());
};

TEST_F(SharedMemoryTest, CreatedAtTheSegmentBaseWithTheFirstChunkCommitted) {
  CSharedMemory memory;
  ASSERT_TRUE(memory.Create(kSegmentPages, name.c_str()));
  EXPECT_TRUE(memory.IsCreated());
  EXPECT_EQ(memory.GetData(), reinterpret_cast<unsigned char *>(kSegmentBase));
  EXPECT_EQ(memory.GetSize(), kSegmentSize);
  EXPECT_EQ(committed(memory), kFirstChunk);
  memory.GetData()[kFirstChunk - 1] = 1;
  memory.Free();
  EXPECT_EQ(memory.GetData(), nullptr);
  EXPECT_FALSE(memory.HasMapping());
  memory.Free();  // a second time: nothing
  EXPECT_EQ(memory.GetSize(), 0u);
}

TEST_F(SharedMemoryTest, OnePageWhenAskedForNone) {
  for (int pages : {0, -1}) {
    CSharedMemory memory;
    ASSERT_TRUE(memory.Create(pages, name.c_str())) << pages;
    EXPECT_EQ(memory.GetSize(), CVirtualMemory::PageSize());
    memory.GetData()[memory.GetSize() - 1] = 1;
  }
}

// A second process opens the section: it sees the first one's bytes at the
// same addresses, and pages committed through either view serve both.
TEST_F(SharedMemoryTest, OpenedByAnotherProcessSharesBytesAndCommits) {
  constexpr std::uint32_t kChildBytes = 50u << 20, kParentBytes = 80u << 20;
  Signal toChild, toParent;
  const pid_t child = forkAttachedChild([&] {
    if (toChild.wait() != 1) return 10;
    CSharedMemory memory;
    if (!memory.Create(kSegmentPages, name.c_str())) return 11;
    if (memory.IsCreated()) return 12;
    unsigned char *data = memory.GetData();
    if (std::strcmp(reinterpret_cast<char *>(data) + 100, "parent") != 0) return 13;
    // The parent committed the first chunk: this view did not move.
    if (memory.CommittedEnd() != data) return 14;
    if (!memory.Commit(data + 100, 10) || memory.CommittedEnd() != data) return 15;
    if (!memory.Commit(data + kChildBytes, 4096)) return 16;
    std::strcpy(reinterpret_cast<char *>(data) + kChildBytes, "child");
    toParent.post(2);
    if (toChild.wait() != 3) return 17;
    // Committed through the parent's view only.
    if (!memory.Commit(data + kParentBytes, 16)) return 18;
    return std::strcmp(reinterpret_cast<char *>(data) + kParentBytes, "parent") == 0 ? 0 : 19;
  });
  CSharedMemory memory;
  ASSERT_TRUE(memory.Create(kSegmentPages, name.c_str()));
  ASSERT_TRUE(memory.IsCreated());
  unsigned char *data = memory.GetData();
  std::strcpy(reinterpret_cast<char *>(data) + 100, "parent");
  toChild.post(1);
  ASSERT_EQ(toParent.wait(), 2);
  unsigned char *const end = memory.CommittedEnd();
  EXPECT_TRUE(memory.Commit(data + kChildBytes, 16));
  EXPECT_EQ(memory.CommittedEnd(), end);  // the child committed these
  EXPECT_STREQ(reinterpret_cast<char *>(data) + kChildBytes, "child");
  EXPECT_TRUE(memory.Commit(data + kParentBytes, 4096));
  std::strcpy(reinterpret_cast<char *>(data) + kParentBytes, "parent");
  toChild.post(3);
  EXPECT_EQ(waitChild(child), 0);
}

// Mapping fails when the segment's addresses are taken; the section made for
// it is still closed with the object, so the next opener makes it anew.
TEST_F(SharedMemoryTest, SectionWhoseViewFailedIsStillClosed) {
  const pid_t child = forkAttachedChild([&] {
    // Over the platform's hold, as a mapping made before it would be.
    void *taken = mmap(reinterpret_cast<void *>(kSegmentBase), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (taken != reinterpret_cast<void *>(kSegmentBase)) return 10;
    {
      CSharedMemory memory;
      if (memory.Create(kSegmentPages, name.c_str())) return 11;
      if (!memory.IsCreated() || !memory.HasMapping() || memory.GetData() != nullptr) return 12;
    }
    munmap(taken, 4096);
    CSharedMemory again;
    if (!again.Create(kSegmentPages, name.c_str())) return 13;
    return again.IsCreated() ? 0 : 14;
  });
  EXPECT_EQ(waitChild(child), 0);
}

}  // namespace
