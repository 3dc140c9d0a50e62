// The heap inside the store's segment: a best-fit allocator whose header,
// block headers and free-block trees live in the segment itself, so every
// attached process works on them in place. The layout below is shared by all
// processes byte for byte (little-endian 32-bit words).
//
// Every link the heap stores is a 32-bit offset from the view base. An offset
// below 32, or not below the segment size S, reads as none; the heap writes 0
// for none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shm/HeapJournal.h"

class CMemory;
class CProcessLock;

// At segment offset 0.
//
// | off | field       | meaning                                                    |
// |-----|-------------|------------------------------------------------------------|
// |   0 | sizeRoot    | link to the size tree's root block; 0 when nothing is free |
// |   4 | addressRoot | link to the address tree's root node (its block + 12)      |
// |   8 | freeBytes   | user bytes of all free blocks, headers not counted; signed |
// |  12 | usedBytes   | (S - 64) - freeBytes; read by nothing                      |
// |  16 | rootObject  | the segment's root object (a 32-bit address), 0 if none    |
// |  20 | reserved    | zero                                                       |
struct ShmHeapHeader {
  std::uint32_t sizeRoot;
  std::uint32_t addressRoot;
  std::int32_t freeBytes;
  std::uint32_t usedBytes;
  std::uint32_t rootObject;
  std::uint32_t reserved[3];
};

// At the start of every block, free or handed out; the user bytes follow it.
//
// | off | field          | meaning                                                  |
// |-----|----------------|----------------------------------------------------------|
// |   0 | size           | user bytes, a multiple of 8, at least 8; size-tree key   |
// |   4 | sizeGreater    | size tree: child holding the greater sizes               |
// |   8 | sizeLesser     | size tree: child holding the lesser sizes                |
// |  12 | offset         | the block's own segment offset; address-tree key         |
// |  16 | addressGreater | address tree: child node holding the greater offsets     |
// |  20 | addressLesser  | address tree: child node holding the lesser offsets      |
// |  24 | nextSameSize   | next free block of this size behind a size-tree node     |
// |  28 | prevSameSize   | block in front in that chain (the node for the first);   |
// |     |                | 0 in a size-tree node                                    |
//
// Words 0-2 and 12-20 are the block's size node and address node; both trees
// are made of such {key, greater, lesser} nodes and links point at nodes, so
// address-tree links are block offset + 12.
//
// Invariants between operations (checked by ShmHeap::checkInvariants):
// 1. Blocks tile the segment from offset 32: each is followed by the next at
//    block + 32 + size, and the last ends exactly at S.
// 2. Every free block is in the address tree and in the size structure; a
//    handed-out block is in neither and its six link words are 0.
// 3. One size-tree node per distinct free size; further free blocks of that
//    size hang in a doubly linked chain behind it (prevSameSize tells a chained
//    block from a node). A chained block's size-tree links mean nothing.
// 4. Keys are unique in both trees.
// 5. Every block header holds its own offset.
// 6. freeBytes is the sum of the free blocks' sizes; usedBytes = S-64-freeBytes.
// 7. No two free blocks lie side by side (release merges neighbours).
struct ShmBlockHeader {
  std::uint32_t size;
  std::uint32_t sizeGreater;
  std::uint32_t sizeLesser;
  std::uint32_t offset;
  std::uint32_t addressGreater;
  std::uint32_t addressLesser;
  std::uint32_t nextSameSize;
  std::uint32_t prevSameSize;
};

static_assert(sizeof(ShmHeapHeader) == 32, "the heap header is an inter-process format");
static_assert(sizeof(ShmBlockHeader) == 32, "the block header is an inter-process format");
static_assert(offsetof(ShmHeapHeader, rootObject) == 16 && offsetof(ShmBlockHeader, offset) == 12,
              "field offsets are an inter-process format");
static_assert(std::is_standard_layout<ShmHeapHeader>::value &&
                  std::is_standard_layout<ShmBlockHeader>::value &&
                  !std::is_polymorphic<ShmHeapHeader>::value &&
                  !std::is_polymorphic<ShmBlockHeader>::value,
              "segment types");

// A process's handle on the heap of its store's segment. It takes no lock:
// every call runs while the caller holds the store mutex (lock; debug builds
// assert it in allocate and deallocate). A heap on plain memory, with a null
// lock, is the caller's alone. Destroying it leaves the segment untouched.
class ShmHeap {
 public:
  // Bytes statistics() writes at most, NUL included.
  static constexpr std::size_t kStatisticsSize = 56;

  // created: this process made the segment, so the heap is formatted in it;
  // otherwise the heap the segment holds is used as it is.
  ShmHeap(CMemory *memory, CProcessLock *lock, bool created);
  ShmHeap(const ShmHeap &) = delete;
  ShmHeap &operator=(const ShmHeap &) = delete;

  // Makes the heap one free block with no root object, whatever it held.
  void format();

  // From now on every heap word allocate and deallocate change is recorded in
  // journal first (see shm/HeapJournal.h), so that a process killed inside
  // one leaves a heap that recover() restores. Null: nothing is recorded (a
  // heap on plain memory, which only its process uses).
  void setJournal(HeapJournal *journal) { this->journal = journal; }
  // Undoes the operation a killed holder left half done: an allocation is
  // undone (nobody got its block), and so is a release (its caller may still
  // point at the block; at worst the block is lost to the heap), and so is a
  // change of the store's maps and lists around them. Store mutex held,
  // before anything else uses the heap. A record that names words no change
  // writes (damaged) is not applied: kDamaged, and recordDamage() says why.
  enum class Recovery { kNothing, kUndone, kDamaged };
  Recovery recover();
  // Why the last record recover() found was refused; empty when none was.
  const std::string &recordDamage() const { return damage; }

  // A change of store words that spans heap operations (a map's node made
  // and linked, a list's node unlinked and freed): beginChange() marks the
  // record, recordStoreWord() records each word the change may write, with
  // its value now, before it writes any, and endChange(mark) lets the words
  // stand. A kill in between undoes the whole change; at worst a node is lost
  // to the heap. Words outside the segment are not recorded, and nothing is
  // without a journal. recordStoreWord() is false when the record cannot
  // grow: the change must not start.
  std::uint32_t beginChange();
  bool recordStoreWord(const void *word);
  void endChange(std::uint32_t mark);
  // Store words lie in objects and nodes, never in a block this large or
  // larger (a block of values).
  static constexpr std::uint32_t kLargestRecordedBlock = 64 << 10;
  // Debugging: the process kills itself (SIGKILL) right before the n-th heap
  // word that allocate or deallocate record from now on; 0 turns it off.
  static void setKillAtWordForTesting(std::uint64_t n);
  // Heap words recorded since the process started: for a test that samples
  // kill points.
  static std::uint64_t wordsRecordedForTesting();

  // At least n usable bytes (the smallest multiple of 8 above n), or null when
  // n <= 0, no free block is large enough, or its pages cannot be committed;
  // the heap's contents are then unchanged. Never throws.
  void *allocate(int n);
  // Ignores null and addresses that cannot be ones allocate returned.
  void deallocate(void *p);
  // Debugging: every block freed from now on is filled with kFreedByte, so
  // that a use after free in the segment, which no sanitizer sees, shows.
  static void setFillFreedForTesting(bool fill);
  static constexpr unsigned char kFreedByte = 0xDB;
  // "T=<total>,F=<free bytes>,L=<free blocks by size>,P=<free blocks by address>"
  // into buffer (kStatisticsSize bytes); returns buffer.
  char *statistics(char *buffer) const;

  // S - 64: the user bytes of a heap that is one free block.
  std::uint32_t totalSize() const;
  // base + offset; null when the offset is below 32 or not below S.
  void *toPointer(std::uint32_t offset) const {
    return offset >= 32 && offset < bytes ? base() + offset : nullptr;
  }
  // p - base; 0xFFFFFFFF when p is outside the view.
  std::uint32_t toOffset(const void *p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(base());
    return at >= begin && at - begin < bytes ? static_cast<std::uint32_t>(at - begin) : 0xFFFFFFFFu;
  }
  CProcessLock *getLock() const { return lock; }
  ShmHeapHeader *getHeader() const { return header; }
  void *rootObject() const;
  // Segment addresses fit the header's 32-bit word.
  void setRootObject(void *object);

  // Empty when every invariant of the layout holds, else a description of the
  // first violation found. Reads every block header, never one outside the
  // committed pages, so a damaged heap gives a description, not a fault: for
  // tests, debugging, and judging a heap that dead processes left.
  // handedOut, when given, receives the user bytes [begin, end) of every
  // handed-out block, by offset, once every invariant held.
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  std::string checkInvariants(std::vector<Range> *handedOut = nullptr) const;
  // Bytes from the base that can be read: the committed pages of the segment.
  std::uint32_t readableBytes() const;

 private:
  // A tree node: {key, greater, lesser}.
  using Node = std::uint32_t *;
  static constexpr int kKey = 0, kGreater = 1, kLesser = 2;
  static constexpr std::uint32_t kAddressNode = 12;

  std::uint32_t segmentSize() const { return bytes; }
  unsigned char *base() const { return reinterpret_cast<unsigned char *>(header); }
  Node node(std::uint32_t link) const { return static_cast<Node>(toPointer(link)); }
  std::uint32_t linkOf(const void *p) const { return toOffset(p); }
  ShmBlockHeader *block(std::uint32_t offset) const {
    return static_cast<ShmBlockHeader *>(toPointer(offset));
  }
  static Node sizeNode(ShmBlockHeader *b) { return &b->size; }
  static Node addressNode(ShmBlockHeader *b) { return &b->offset; }

  // Every change of a heap word goes through here, so that it is recorded.
  // Inline: a heap with no journal pays one branch per word, and one with a
  // journal the entry, the count and the test seam's branch besides.
  void put(std::uint32_t *word, std::uint32_t value) {
    if (journal != nullptr) {
      // Words outside the segment are the splay's stack nodes: nobody else sees them.
      const std::uint32_t at = toOffset(word);
      if (at != 0xFFFFFFFFu) {
        if (killArmed.load(std::memory_order_relaxed)) killIfDue();
        if (!journal->Record(at, *word)) recordFull();
      }
    }
    *word = value;
  }
  void put(std::int32_t *word, std::int32_t value) {
    put(reinterpret_cast<std::uint32_t *>(word), static_cast<std::uint32_t>(value));
  }
  // The kill seam, off the path of every word while it is not set.
  static std::atomic<bool> killArmed;
  void killIfDue() const;
  [[noreturn]] static void recordFull();
  void undoRecord(std::uint32_t mark);
  // Writes back the old values of the record's heap words, or of its store
  // words, newest first.
  void applyRecord(std::uint32_t count, bool store);
  std::string checkRecord(std::uint32_t count) const;
  std::string checkStoreRecord(std::uint32_t count) const;
  void *allocateRecorded(int n);
  void deallocateRecorded(void *p);

  std::uint32_t splay(std::uint32_t *root, std::uint32_t key);
  void treeInsertAt(Node root, Node x, std::uint32_t *rootField);
  void treeInsertAddr(ShmBlockHeader *b);
  void treeRemove(Node x, std::uint32_t *rootField, bool isRoot);
  void sizeInsert(ShmBlockHeader *b);
  void sizeRemove(ShmBlockHeader *b, bool isRoot);
  void insertFree(ShmBlockHeader *b);

  std::int32_t countFree(std::uint32_t sizeLink) const;
  std::int32_t countNodes(std::uint32_t addressLink) const;
  std::int32_t countTree(std::uint32_t link, bool sizeTree) const;
  std::int32_t nodeWeight(Node x, bool sizeTree) const;

  CMemory *memory;
  CProcessLock *lock;
  HeapJournal *journal = nullptr;
  std::string damage;
  ShmHeapHeader *header;
  std::uint32_t bytes;  // S, the view's size, which never changes
};
