// The segment's side section: the undo record of the heap operation in
// progress, so that a process killed inside ShmHeap::allocate or
// ShmHeap::deallocate leaves a heap the next holder of the store mutex can
// restore exactly; and the identity of the folder the segment's store was
// opened for, so that one spelling from two working directories never shares
// one segment between two folders.
//
// It lives in a named section of its own beside the segment (the segment's
// bytes are an inter-process format and have no room for it), mapped wherever
// the system likes: it holds segment offsets, never pointers. It outlives
// holders that are killed, and, like the segment, last holders that leave a
// store open in it, so that a takeover finds it too.
//
// | off  | field   | meaning                                                   |
// |------|---------|-----------------------------------------------------------|
// |    0 | count   | entries recorded by the operation in progress; 0 between  |
// |      |         | operations, so an operation ends with one store           |
// |    4 | store   | 1 while the segment holds a store; the word that keeps    |
// |      |         | the section's name                                        |
// |    8 | device  | the store folder's device, 0 when none is recorded        |
// |   16 | inode   | the store folder's inode                                  |
// |   24 | folder  | its full path, NUL-terminated, cut to 4055 bytes          |
// | 4080 | spelt   | a hash of the store path as its opener spelt it           |
// | 4088 | check   | a hash of device, inode, folder and spelt: a record that  |
// |      |         | does not match it is not one (damaged, or of a build      |
// |      |         | that wrote none)                                          |
// | 4096 | entries | {segment offset of a word, its value before} x count      |
//
// An entry's offset names a heap word (the heap header or a block header)
// or, with kStoreWord set, a word of the store's objects inside a block
// handed out: the links of a map or list a change is about to rebalance.
//
// Order of a write: the entry, then count, then the word, each kept in that
// order by a compiler fence (a killed process's stores stand in the order it
// made them; the next holder reads them after the mutex). A kill at any
// instruction leaves every changed word with its old value recorded. The
// writer appends at a cursor of its own, read from count as an operation
// begins; count is stored per word, never read back. A heap
// operation inside a change of the store appends to the change's entries
// and, done, cuts the record back to them (End(mark)); the change then ends
// with count 0. Undone newest first, the heap's words come back before the
// store's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win.h"
#include "shm/FolderIdentity.h"

class HeapJournal {
 public:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t old;
  };
  // Marks an entry's offset as a store word; segment offsets stay below it.
  static constexpr std::uint32_t kStoreWord = 0x80000000u;

  // The folder record holds a FolderIdentity (shm/FolderIdentity.h).
  static constexpr unsigned kFolderOffset = 8;
  static constexpr unsigned kFolderPathBytes = FolderIdentity::kPathBytes;

  // Opens or creates the section of that name (null or empty: this process's
  // own). IsValid() tells whether it could be had.
  explicit HeapJournal(const char *name);
  ~HeapJournal();
  HeapJournal(const HeapJournal &) = delete;
  HeapJournal &operator=(const HeapJournal &) = delete;

  bool IsValid() const { return header != nullptr; }
  // Why the section could not be had: the last error of the call that failed.
  DWORD Failure() const { return failure; }

  // Whether the segment holds a store; the section's name is kept while it does.
  void SetStoreOpen(bool open) { header->store = open ? 1 : 0; }
  bool StoreOpen() const { return header->store != 0; }
  // The folder recorded for the segment's store; device 0 when none.
  FolderIdentity RecordedFolder() const;
  // Records it; a default FolderIdentity forgets it.
  void RecordFolder(const FolderIdentity &folder);
  // The folder recorded in the section of that name, read from outside,
  // without becoming one of its holders; device 0 when none.
  static FolderIdentity RecordedFolderOf(const char *name);

  // The next opener of the name makes a new record; see ForgetObjectName.
  bool ForgetName() { return ForgetObjectName(section) != FALSE; }
  // Forgets whatever is recorded: for a heap formatted anew.
  void Clear() { End(); }
  bool Pending() const { return header->count.load(std::memory_order_relaxed) != 0; }

  // Records the word at offset with its value now, before the caller changes
  // it. False when the record is full and cannot grow. Appends at the
  // process's own cursor, which Mark() and End() set from the count: from
  // Mark() to End() the caller holds the store mutex, so nobody else moves it.
  bool Record(std::uint32_t offset, std::uint32_t old) {
    if (cursor >= committedEntries && !Grow(cursor)) return false;
    entries()[cursor] = Entry{offset, old};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    header->count.store(++cursor, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
  }
  // Where the record stands: what an operation starting now cuts it back to.
  std::uint32_t Mark() {
    Tally();
    cursor = base = header->count.load(std::memory_order_relaxed);
    return cursor;
  }
  // The operation begun at mark is done: its words stand.
  void End(std::uint32_t mark = 0) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    header->count.store(mark, std::memory_order_relaxed);
    Tally();
    cursor = base = mark;
  }
  // Entries this process has recorded since it started, in every journal:
  // counted as operations end, never per word.
  static std::uint64_t WordsRecorded() { return tallied.load(std::memory_order_relaxed); }
  // The same, with the operation in progress in this journal.
  std::uint64_t WordsRecordedNow() const { return WordsRecorded() + (cursor - base); }

  // The entries pending, never more than the committed pages hold, so that a
  // damaged count costs nothing: each entry below it can be read.
  std::uint32_t PendingCount() const;
  const Entry *At(std::uint32_t i) const { return entries() + i; }

 private:
  // The folder record, as RecordedFolderOf also reads it from outside.
  struct FolderRecord {
    std::uint64_t device;
    std::uint64_t inode;
    char folder[kFolderPathBytes];
    std::uint64_t spelt;
    std::uint64_t check;
  };
  struct Header {
    std::atomic<std::uint32_t> count;
    std::uint32_t store;
    FolderRecord folder;
  };
  static_assert(sizeof(Header) == 4096 && offsetof(Header, folder) == kFolderOffset &&
                    offsetof(Header, folder.spelt) == 4080,
                "an inter-process format");
  static std::uint64_t Check(const FolderRecord &record);
  static FolderIdentity Read(const FolderRecord &record);
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

  Entry *entries() const { return reinterpret_cast<Entry *>(header + 1); }
  bool Grow(std::uint32_t count);
  void Tally() {
    if (cursor > base) tallied.fetch_add(cursor - base, std::memory_order_relaxed);
  }

  HANDLE section = nullptr;
  Header *header = nullptr;
  std::uint32_t committedEntries = 0;
  // The next entry's index, and where the operation in progress began.
  std::uint32_t cursor = 0;
  std::uint32_t base = 0;
  static std::atomic<std::uint64_t> tallied;
  DWORD failure = ERROR_SUCCESS;
};
