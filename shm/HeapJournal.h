// The undo record of the heap operation in progress, so that a process killed
// inside ShmHeap::allocate or ShmHeap::deallocate leaves a heap the next
// holder of the store mutex can restore exactly.
//
// It lives in a named section of its own beside the segment (the segment's
// bytes are an inter-process format and have no room for it), mapped wherever
// the system likes: it holds segment offsets, never pointers. Like the segment
// it outlives holders that are killed, so that a takeover finds it too.
//
// | off | field    | meaning                                                   |
// |-----|----------|-----------------------------------------------------------|
// |   0 | count    | entries recorded by the operation in progress; 0 between  |
// |     |          | operations, so an operation ends with one store. The word |
// |     |          | that keeps the section's name                             |
// |   4 | reserved | zero                                                      |
// |   8 | entries  | {segment offset of a heap word, its value before} x count |
//
// Order of a heap write: the entry, then count, then the word. A kill at any
// instruction leaves every changed word with its old value recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/win.h"

class HeapJournal {
 public:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t old;
  };

  // Opens or creates the section of that name (null or empty: this process's
  // own). IsValid() tells whether it could be had.
  explicit HeapJournal(const char *name);
  ~HeapJournal();
  HeapJournal(const HeapJournal &) = delete;
  HeapJournal &operator=(const HeapJournal &) = delete;

  bool IsValid() const { return header != nullptr; }
  // Why the section could not be had: the last error of the call that failed.
  DWORD Failure() const { return failure; }

  // The next opener of the name makes a new record; see ForgetObjectName.
  bool ForgetName() { return ForgetObjectName(section) != FALSE; }
  // Forgets whatever is recorded: for a heap formatted anew.
  void Clear() { header->count.store(0, std::memory_order_relaxed); }
  bool Pending() const { return PendingCount() != 0; }

  // Records the word at offset with its value now, before the caller changes
  // it. False when the record is full and cannot grow.
  bool Record(std::uint32_t offset, std::uint32_t old) {
    const std::uint32_t count = header->count.load(std::memory_order_relaxed);
    if (count >= committedEntries && !Grow(count)) return false;
    entries()[count] = Entry{offset, old};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    header->count.store(count + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
  }
  // The operation is done: its words stand.
  void End() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    header->count.store(0, std::memory_order_relaxed);
  }

  std::uint32_t PendingCount() const { return header->count.load(std::memory_order_relaxed); }
  // Entry i of the pending record, or null when it lies beyond what can be read.
  const Entry *At(std::uint32_t i) const;
  // Entries the record can hold at the most.
  static std::uint32_t Capacity();

 private:
  struct Header {
    std::atomic<std::uint32_t> count;
    std::uint32_t reserved;
  };
  static_assert(sizeof(Header) == 8, "an inter-process format");
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

  Entry *entries() const { return reinterpret_cast<Entry *>(header + 1); }
  bool Grow(std::uint32_t count);

  HANDLE section = nullptr;
  Header *header = nullptr;
  std::uint32_t committedEntries = 0;
  DWORD failure = ERROR_SUCCESS;
};
