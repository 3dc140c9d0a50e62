// What a dead holder's record may undo: only what a heap operation or a
// store change writes, and only when the heap it leaves is one. A record that
// names anything else (a count far past its entries, an entry in a block of
// values) is not applied, and takes no longer than its entries to refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shm/HeapJournal.h"
#include "shm/ShmHeap.h"
#include "shm/tests/TestMemory.h"

namespace {

class HeapRecordTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBytes = 1024 * 1024;

  HeapRecordTest() : memory(kBytes), heap(&memory, nullptr, true), journal(nullptr) {}

  void SetUp() override {
    ASSERT_TRUE(memory.Commit(memory.GetData(), kBytes));
    ASSERT_TRUE(journal.IsValid());
    heap.setJournal(&journal);
    node = static_cast<std::uint32_t *>(heap.allocate(32));
    values = static_cast<std::uint32_t *>(heap.allocate(256 * 1024));
    heap.deallocate(heap.allocate(64));  // leaves stale entries behind the record
    ASSERT_NE(node, nullptr);
    ASSERT_NE(values, nullptr);
    node[0] = 0x1234;
    values[100] = 0x5678;
    ASSERT_EQ(heap.checkInvariants(), "");
    ASSERT_FALSE(journal.Pending());
  }

  std::uint32_t at(const void *p) const { return heap.toOffset(p); }
  std::vector<unsigned char> bytes() const {
    return std::vector<unsigned char>(memory.GetData(), memory.GetData() + kBytes);
  }

  TestMemory memory;
  ShmHeap heap;
  HeapJournal journal;
  std::uint32_t *node = nullptr;
  std::uint32_t *values = nullptr;
};

TEST_F(HeapRecordTest, ARecordThatNamesWhatNoChangeWritesIsNotApplied) {
  const struct {
    const char *what;
    std::function<void()> damage;
  } records[] = {
      {"a heap entry in a block of values",
       [&] { ASSERT_TRUE(journal.Record(at(values + 100), 0)); }},
      {"a store entry in a block of values",
       [&] { ASSERT_TRUE(journal.Record(at(values + 100) | HeapJournal::kStoreWord, 0)); }},
      {"a heap entry in a small block handed out",
       [&] { ASSERT_TRUE(journal.Record(at(node), 0)); }},
      {"a store entry outside any block",
       [&] { ASSERT_TRUE(journal.Record(8 | HeapJournal::kStoreWord, 0)); }},
      {"an entry past the segment", [&] { ASSERT_TRUE(journal.Record(kBytes + 64, 0)); }},
  };
  for (const auto &r : records) {
    SCOPED_TRACE(r.what);
    const std::vector<unsigned char> before = bytes();
    r.damage();
    ASSERT_TRUE(journal.Pending());
    EXPECT_EQ(heap.recover(), ShmHeap::Recovery::kDamaged);
    EXPECT_NE(heap.recordDamage(), "");
    EXPECT_FALSE(journal.Pending());
    EXPECT_TRUE(bytes() == before) << "nothing written";
    EXPECT_EQ(heap.checkInvariants(), "");
  }
}

// A count far past the record's end (2^31 - 1): only the entries the section
// holds are read, once each. What they give back is old words of finished
// operations at worst, applied only where they leave a heap; nothing outside
// the heap's own words is touched.
TEST_F(HeapRecordTest, ACountPastItsEntriesReadsNoMoreThanTheSectionHolds) {
  journal.End(0x7fffffffu);
  EXPECT_LT(journal.PendingCount(), (std::uint32_t{32} << 20) / sizeof(HeapJournal::Entry));
  EXPECT_NE(heap.recover(), ShmHeap::Recovery::kNothing);
  EXPECT_FALSE(journal.Pending());
  EXPECT_EQ(heap.checkInvariants(), "");
  EXPECT_EQ(node[0], 0x1234u);
  EXPECT_EQ(values[100], 0x5678u);
}

TEST_F(HeapRecordTest, ARecordOfAChangeIsUndoneWhole) {
  // A change of a small object's word around an allocation left half done:
  // the object's word, then the heap's figures.
  ASSERT_TRUE(journal.Record(at(node) | HeapJournal::kStoreWord, node[0]));
  node[0] = 0x9999;
  const std::int32_t freeBytes = heap.getHeader()->freeBytes;
  ASSERT_TRUE(journal.Record(8, static_cast<std::uint32_t>(freeBytes)));
  heap.getHeader()->freeBytes -= 64;
  EXPECT_EQ(heap.recover(), ShmHeap::Recovery::kUndone);
  EXPECT_EQ(node[0], 0x1234u);
  EXPECT_EQ(heap.getHeader()->freeBytes, freeBytes);
  EXPECT_EQ(values[100], 0x5678u);
  EXPECT_EQ(heap.checkInvariants(), "");
  EXPECT_EQ(heap.recover(), ShmHeap::Recovery::kNothing);
}

}  // namespace
