// The heap's undo record beside the segment: it grows past what it commits
// at first, keeps every entry in order, and ends with one store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/names.h"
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
  FolderIdentity folder;
  folder.device = 7;
  folder.inode = 11;
  folder.path = std::string(5000, 'x');  // longer than the record keeps
  journal.RecordFolder(folder);
  const FolderIdentity back = journal.RecordedFolder();
  EXPECT_TRUE(back == folder);
  EXPECT_EQ(back.path, std::string(HeapJournal::kFolderPathBytes - 1, 'x'));
  journal.RecordFolder({});
  EXPECT_EQ(journal.RecordedFolder().device, 0u);
}

// Read from outside, as an opener does before it holds anything: a record
// with any byte of it changed is not taken for one.
TEST(HeapJournal, AFolderRecordWithAChangedByteFailsItsCheck) {
  const std::string name = "Global\\tarn-journal-record-" + std::to_string(::getpid());
  const std::string file = posixObjectPath(name.c_str());
  HeapJournal journal(name.c_str());
  ASSERT_TRUE(journal.IsValid());
  FolderIdentity folder;
  folder.device = 0x801;
  folder.inode = 123456;
  folder.path = "/srv/store";
  folder.spelling = FolderIdentity::spellingOf("store");
  journal.RecordFolder(folder);
  FolderIdentity back = HeapJournal::RecordedFolderOf(name.c_str());
  EXPECT_TRUE(back.sound);
  EXPECT_TRUE(back == folder);
  EXPECT_EQ(back.path, folder.path);
  EXPECT_EQ(back.spelling, folder.spelling);

  const struct {
    const char *field;
    unsigned offset;
  } bytes[] = {{"device", 8}, {"inode", 16}, {"folder", 24 + 5}, {"spelt", 4080}, {"check", 4088}};
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (const auto &b : bytes) {
    SCOPED_TRACE(b.field);
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, b.offset), 1);
    const unsigned char changed = byte ^ 0x04;
    ASSERT_EQ(::pwrite(fd, &changed, 1, b.offset), 1);
    EXPECT_FALSE(HeapJournal::RecordedFolderOf(name.c_str()).sound);
    ASSERT_EQ(::pwrite(fd, &byte, 1, b.offset), 1);
    EXPECT_TRUE(HeapJournal::RecordedFolderOf(name.c_str()).sound);
  }
  ::close(fd);
  ::unlink(file.c_str());
}

}  // namespace
