// The heap's undo record beside the segment: it grows past what it commits
// at first, keeps every entry in order, and ends with one store.
#include <gtest/gtest.h>

#include "shm/HeapJournal.h"

namespace {

TEST(HeapJournal, GrowsPastItsFirstCommitAndKeepsEveryEntry) {
  HeapJournal journal(nullptr);  // this process's own section
  ASSERT_TRUE(journal.IsValid());
  EXPECT_FALSE(journal.Pending());
  // Far more than its first 64 KiB hold: a splay over a degenerate tree
  // records a word per node.
  constexpr std::uint32_t kEntries = 200000;
  for (std::uint32_t i = 0; i < kEntries; ++i) ASSERT_TRUE(journal.Record(4 * i, ~i)) << i;
  EXPECT_EQ(journal.PendingCount(), kEntries);
  for (std::uint32_t i : {0u, 8000u, 8190u, 8191u, kEntries - 1}) {
    const HeapJournal::Entry *e = journal.At(i);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->offset, 4 * i);
    EXPECT_EQ(e->old, ~i);
  }
  // A damaged count claims more than the section holds: what can be read.
  journal.End(0x7fffffffu);
  EXPECT_GE(journal.PendingCount(), kEntries);
  EXPECT_LT(journal.PendingCount(), (std::uint32_t{32} << 20) / sizeof(HeapJournal::Entry));
  journal.End();
  EXPECT_FALSE(journal.Pending());
}

TEST(HeapJournal, RemembersTheStoresFolderUntilForgotten) {
  HeapJournal journal(nullptr);
  ASSERT_TRUE(journal.IsValid());
  EXPECT_EQ(journal.RecordedFolder().device, 0u);
  HeapJournal::Folder folder;
  folder.device = 7;
  folder.inode = 11;
  folder.path = std::string(5000, 'x');  // longer than the record keeps
  journal.RecordFolder(folder);
  const HeapJournal::Folder back = journal.RecordedFolder();
  EXPECT_TRUE(back == folder);
  EXPECT_EQ(back.path, std::string(HeapJournal::kFolderPathBytes - 1, 'x'));
  journal.RecordFolder({});
  EXPECT_EQ(journal.RecordedFolder().device, 0u);
}

}  // namespace
