#include "shm/ShmHeap.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shm/HeapJournal.h"
#include "shm/Lock.h"
#include "shm/Memory.h"

namespace {

constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kOutside = 0xFFFFFFFFu;
constexpr std::uint32_t kHeaderBytes = 32;
std::atomic<bool> g_fillFreed{false};

// The heap takes no lock of its own: every allocation and release must run
// with the store mutex held by the calling thread. A heap on plain memory
// (tests, benchmarks) has no lock to hold.
[[maybe_unused]] bool heldByCaller(const CProcessLock *lock) {
  return lock == nullptr || lock->OwnerThread() == GetCurrentThreadId();
}

}  // namespace

ShmHeap::ShmHeap(CMemory *memory, CProcessLock *lock, bool created)
    : memory(memory),
      lock(lock),
      header(reinterpret_cast<ShmHeapHeader *>(memory->GetData())),
      bytes(memory->GetSize()) {
  if (created) format();
}

void ShmHeap::format() {
  if (header == nullptr) return;
  const std::uint32_t total = totalSize();
  // The header and the first block header: the first 64 bytes, which the
  // mapping commits when it is made.
  std::memset(header, 0, 2 * kHeaderBytes);
  header->freeBytes = static_cast<std::int32_t>(total);
  ShmBlockHeader *first = block(kHeaderBytes);
  first->offset = kHeaderBytes;
  first->size = total;
  insertFree(first);
}

void ShmHeap::setFillFreedForTesting(bool fill) {
  g_fillFreed.store(fill);
}

std::uint32_t ShmHeap::readableBytes() const {
  if (header == nullptr) return 0;
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(header, &info, sizeof info) == 0 || (info.State & MEM_COMMIT) == 0) {
    // Not a view of the layer (plain memory in tests): all of it is there.
    return info.State == MEM_FREE ? bytes : 0;
  }
  return static_cast<std::uint32_t>(std::min<SIZE_T>(info.RegionSize, bytes));
}

std::uint32_t ShmHeap::totalSize() const {
  return segmentSize() - 2 * kHeaderBytes;
}

void *ShmHeap::rootObject() const {
  return reinterpret_cast<void *>(static_cast<std::uintptr_t>(header->rootObject));
}

void ShmHeap::setRootObject(void *object) {
  header->rootObject = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object));
}

namespace {

// Thrown inside an operation whose record cannot grow; the operation undoes
// what it did and fails as a full heap does.
struct RecordFull {};

std::atomic<std::uint64_t> g_killAtWord{0};

}  // namespace

std::atomic<bool> ShmHeap::killArmed{false};

void ShmHeap::setKillAtWordForTesting(std::uint64_t n) {
  g_killAtWord.store(n == 0 ? 0 : HeapJournal::WordsRecorded() + n);
  killArmed.store(n != 0);
}

std::uint64_t ShmHeap::wordsRecordedForTesting() {
  return HeapJournal::WordsRecorded();
}

void ShmHeap::killIfDue() const {
  if (journal->WordsRecordedNow() + 1 == g_killAtWord.load(std::memory_order_relaxed))
    tarn::killThisProcess();
}

void ShmHeap::recordFull() {
  throw RecordFull{};
}

bool ShmHeap::recordStoreWord(const void *word) {
  const std::uint32_t at = toOffset(word);
  if (journal == nullptr || at == kOutside) return true;
  if (killArmed.load(std::memory_order_relaxed)) killIfDue();
  return journal->Record(at | HeapJournal::kStoreWord, *static_cast<const std::uint32_t *>(word));
}

std::uint32_t ShmHeap::beginChange() {
  return journal != nullptr ? journal->Mark() : 0;
}

void ShmHeap::endChange(std::uint32_t mark) {
  if (journal != nullptr) journal->End(mark);
}

void ShmHeap::applyRecord(std::uint32_t count, bool store) {
  for (std::uint32_t i = count; i-- > 0;) {
    const HeapJournal::Entry *e = journal->At(i);
    if (((e->offset & HeapJournal::kStoreWord) != 0) == store)
      *reinterpret_cast<std::uint32_t *>(base() + (e->offset & ~HeapJournal::kStoreWord)) = e->old;
  }
}

void ShmHeap::undoRecord(std::uint32_t mark) {
  // Newest first, so each word ends with the value it had before the
  // operation; doing it twice (killed while undoing) gives the same heap.
  for (std::uint32_t i = journal->PendingCount(); i-- > mark;) {
    const HeapJournal::Entry *e = journal->At(i);
    *reinterpret_cast<std::uint32_t *>(base() + (e->offset & ~HeapJournal::kStoreWord)) = e->old;
  }
}

namespace {

// The words a record names, as they will read once it is undone: the oldest
// value recorded for a word is the one it had before.
class Undone {
 public:
  Undone(const unsigned char *base, const HeapJournal &journal, std::uint32_t count, bool store)
      : base_(base) {
    for (std::uint32_t i = count; i-- > 0;) {
      const HeapJournal::Entry *e = journal.At(i);
      if (((e->offset & HeapJournal::kStoreWord) != 0) == store)
        words_[e->offset & ~HeapJournal::kStoreWord] = e->old;
    }
  }
  std::uint32_t at(std::uint32_t offset) const {
    const auto found = words_.find(offset);
    return found != words_.end() ? found->second
                                 : *reinterpret_cast<const std::uint32_t *>(base_ + offset);
  }
  const std::map<std::uint32_t, std::uint32_t> &words() const { return words_; }

 private:
  const unsigned char *base_;
  std::map<std::uint32_t, std::uint32_t> words_;
};

}  // namespace

std::string ShmHeap::checkRecord(std::uint32_t count) const {
  const std::uint32_t readable = readableBytes();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = journal->At(i)->offset & ~HeapJournal::kStoreWord;
    if (offset % 4 != 0 || offset >= readable || offset > bytes - 4)
      return "an entry outside the segment";
  }
  // Heap entries name words the heap owns in the heap as it will be once
  // they are undone: its header, a block header, or the bytes of a free block
  // (where a split puts the header of what is left). Never the bytes of a
  // block handed out.
  const Undone heapWords(base(), *journal, count, false);
  if (heapWords.words().empty()) return std::string();
  std::vector<std::uint32_t> starts;
  for (std::uint32_t b = kHeaderBytes; b < readable;) {
    if (readable - b < kHeaderBytes) return "a heap it would leave untiled";
    const std::uint32_t size = heapWords.at(b);
    if (size < 8 || size % 8 != 0 || size > bytes - b - kHeaderBytes)
      return "a heap it would leave untiled";
    starts.push_back(b);
    b += kHeaderBytes + size;
  }
  const auto blockAt = [&](std::uint32_t offset) -> std::size_t {
    const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
    return next == starts.begin() ? starts.size()
                                  : static_cast<std::size_t>(next - starts.begin() - 1);
  };
  // Free blocks are the address tree's nodes (block + 12).
  std::vector<bool> free(starts.size(), false);
  std::vector<std::uint32_t> stack;
  if (heapWords.at(offsetof(ShmHeapHeader, addressRoot)) != kNone)
    stack.push_back(heapWords.at(offsetof(ShmHeapHeader, addressRoot)));
  std::size_t visited = 0;
  while (!stack.empty()) {
    const std::uint32_t link = stack.back();
    stack.pop_back();
    const std::size_t i = link >= kAddressNode ? blockAt(link - kAddressNode) : starts.size();
    if (i == starts.size() || starts[i] != link - kAddressNode || free[i] ||
        ++visited > starts.size())
      return "a heap whose free blocks it would leave unknown";
    free[i] = true;
    for (const std::uint32_t child : {heapWords.at(link + 4), heapWords.at(link + 8)})
      if (child != kNone) stack.push_back(child);
  }
  // What undoing leaves must be a heap: stale or made-up entries (a count
  // past the record's end) leave figures that disagree with its blocks.
  std::int64_t freeSum = 0;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (free[i]) freeSum += heapWords.at(starts[i]);
  const std::uint32_t sizeRoot = heapWords.at(offsetof(ShmHeapHeader, sizeRoot));
  const std::size_t rootBlock = sizeRoot != kNone ? blockAt(sizeRoot) : starts.size();
  if (freeSum != static_cast<std::int32_t>(heapWords.at(offsetof(ShmHeapHeader, freeBytes))) ||
      (sizeRoot == kNone) != (visited == 0) ||
      (sizeRoot != kNone &&
       (rootBlock == starts.size() || starts[rootBlock] != sizeRoot || !free[rootBlock])))
    return "a heap whose figures it would leave wrong";
  for (const auto &word : heapWords.words()) {
    if (word.first < kHeaderBytes) continue;
    const std::size_t i = blockAt(word.first);
    if (i == starts.size() || (word.first - starts[i] >= kHeaderBytes && !free[i]))
      return "a heap entry inside a block handed out";
  }
  return std::string();
}

std::string ShmHeap::checkStoreRecord(std::uint32_t count) const {
  const Undone storeWords(base(), *journal, count, true);
  if (storeWords.words().empty()) return std::string();
  std::vector<Range> handedOut;
  if (!checkInvariants(&handedOut).empty()) return "a store entry in a heap that is not sound";
  // Store words are the links of a map or list and their headers: in an
  // object or node, never in a block of values.
  for (const auto &word : storeWords.words()) {
    const auto next = std::upper_bound(handedOut.begin(), handedOut.end(), Range{word.first, ~0u});
    if (next == handedOut.begin() || word.first >= (next - 1)->second ||
        (next - 1)->second - (next - 1)->first > kLargestRecordedBlock)
      return "a store entry outside the store's objects";
  }
  return std::string();
}

ShmHeap::Recovery ShmHeap::recover() {
  if (journal == nullptr || header == nullptr || !journal->Pending()) return Recovery::kNothing;
  // A release is undone too, never finished: its caller may still point at
  // the block (a vector frees its old buffer before it takes the new one), and
  // a block lost to the heap is harmless where one handed out twice is not.
  const std::uint32_t count = journal->PendingCount();
  // The heap first, which the store's words are checked against. A record
  // that fails a check is not one of a change, whoever wrote it: what is left
  // of it is not applied, and the heap and the store are judged as they stand.
  damage = checkRecord(count);
  if (damage.empty()) {
    applyRecord(count, false);
    damage = checkStoreRecord(count);
    if (damage.empty()) applyRecord(count, true);
  }
  journal->End();
  return damage.empty() ? Recovery::kUndone : Recovery::kDamaged;
}

// Top-down splay over unsigned keys. The assembly node lives on the stack and
// is never linked to: every link written is a node offset.
std::uint32_t ShmHeap::splay(std::uint32_t *root, std::uint32_t key) {
  Node t = node(*root);
  if (t == nullptr) return kNone;
  std::uint32_t assembly[3] = {0, 0, 0};
  Node left = assembly;   // greatest node so far of the lesser-keys tree
  Node right = assembly;  // least node so far of the greater-keys tree
  for (;;) {
    if (key < t[kKey]) {
      Node y = node(t[kLesser]);
      if (y == nullptr) break;
      if (key < y[kKey]) {
        put(&t[kLesser], y[kGreater]);
        put(&y[kGreater], linkOf(t));
        t = y;
        if (node(t[kLesser]) == nullptr) break;
      }
      put(&right[kLesser], linkOf(t));
      right = t;
      t = node(t[kLesser]);
    } else if (key > t[kKey]) {
      Node y = node(t[kGreater]);
      if (y == nullptr) break;
      if (key > y[kKey]) {
        put(&t[kGreater], y[kLesser]);
        put(&y[kLesser], linkOf(t));
        t = y;
        if (node(t[kGreater]) == nullptr) break;
      }
      put(&left[kGreater], linkOf(t));
      left = t;
      t = node(t[kGreater]);
    } else {
      break;
    }
  }
  put(&left[kGreater], t[kLesser]);
  put(&right[kLesser], t[kGreater]);
  put(&t[kLesser], assembly[kGreater]);
  put(&t[kGreater], assembly[kLesser]);
  put(root, linkOf(t));
  return *root;
}

void ShmHeap::treeInsertAt(Node root, Node x, std::uint32_t *rootField) {
  if (root == nullptr) {
    put(&x[kGreater], kNone);
    put(&x[kLesser], kNone);
  } else if (x[kKey] < root[kKey]) {
    put(&x[kLesser], root[kLesser]);
    put(&x[kGreater], linkOf(root));
    put(&root[kLesser], kNone);
  } else {
    put(&x[kGreater], root[kGreater]);
    put(&x[kLesser], linkOf(root));
    put(&root[kGreater], kNone);
  }
  put(rootField, linkOf(x));
}

void ShmHeap::treeInsertAddr(ShmBlockHeader *b) {
  Node root = node(splay(&header->addressRoot, b->offset));
  treeInsertAt(root, addressNode(b), &header->addressRoot);
}

void ShmHeap::treeRemove(Node x, std::uint32_t *rootField, bool isRoot) {
  if (!isRoot) splay(rootField, x[kKey]);
  if (node(x[kLesser]) == nullptr) {
    put(rootField, x[kGreater]);
    return;
  }
  // The greatest node of the lesser side comes up without a greater child.
  std::uint32_t lesserRoot = x[kLesser];
  Node greatest = node(splay(&lesserRoot, x[kKey]));
  put(&greatest[kGreater], x[kGreater]);
  put(rootField, lesserRoot);
}

void ShmHeap::sizeInsert(ShmBlockHeader *b) {
  const std::uint32_t rootLink = splay(&header->sizeRoot, b->size);
  ShmBlockHeader *root = block(rootLink);
  if (root != nullptr && root->size == b->size) {
    // Chained right behind the node: the most recent first.
    const std::uint32_t self = linkOf(b);
    put(&b->nextSameSize, root->nextSameSize);
    put(&b->prevSameSize, rootLink);
    put(&root->nextSameSize, self);
    if (ShmBlockHeader *next = block(b->nextSameSize)) put(&next->prevSameSize, self);
    return;
  }
  put(&b->nextSameSize, kNone);
  put(&b->prevSameSize, kNone);
  treeInsertAt(root ? sizeNode(root) : nullptr, sizeNode(b), &header->sizeRoot);
}

void ShmHeap::sizeRemove(ShmBlockHeader *b, bool isRoot) {
  if (ShmBlockHeader *prev = block(b->prevSameSize)) {
    put(&prev->nextSameSize, b->nextSameSize);
    if (ShmBlockHeader *next = block(b->nextSameSize)) put(&next->prevSameSize, b->prevSameSize);
    return;
  }
  ShmBlockHeader *first = block(b->nextSameSize);
  if (first == nullptr) {
    treeRemove(sizeNode(b), &header->sizeRoot, isRoot);
    return;
  }
  // The first chained block takes the node's place in the tree.
  if (!isRoot) splay(&header->sizeRoot, b->size);
  put(&first->sizeLesser, b->sizeLesser);
  put(&first->sizeGreater, b->sizeGreater);
  put(&first->prevSameSize, kNone);
  put(&header->sizeRoot, linkOf(first));
}

void ShmHeap::insertFree(ShmBlockHeader *b) {
  sizeInsert(b);
  treeInsertAddr(b);
}

void *ShmHeap::allocate(int n) {
  assert(heldByCaller(lock) && "allocation without the store mutex");
  if (n <= 0 || header == nullptr) return nullptr;
  if (journal == nullptr) return allocateRecorded(n);
  const std::uint32_t mark = journal->Mark();
  void *p;
  try {
    p = allocateRecorded(n);
  } catch (const RecordFull &) {
    undoRecord(mark);
    p = nullptr;
  }
  journal->End(mark);
  return p;
}

void *ShmHeap::allocateRecorded(int n) {
  // The smallest multiple of 8 above n: one byte past the request always
  // belongs to the block, and it is zeroed.
  const std::int64_t need = (static_cast<std::int64_t>(n) + 8) & ~std::int64_t{7};
  if (need > static_cast<std::int64_t>(header->freeBytes) - kHeaderBytes) return nullptr;
  const std::uint32_t want = static_cast<std::uint32_t>(need);

  Node root = node(splay(&header->sizeRoot, want));
  if (root == nullptr) return nullptr;
  Node best = root;
  if (root[kKey] < want) {
    // The root is the greatest size below; the best fit is the least above.
    best = node(root[kGreater]);
    if (best == nullptr) return nullptr;
    while (Node lesser = node(best[kLesser])) best = lesser;
  }
  ShmBlockHeader *b = reinterpret_cast<ShmBlockHeader *>(best);
  unsigned char *user = reinterpret_cast<unsigned char *>(b) + kHeaderBytes;

  // Commits grow from the bottom, so committing the split-off header (or the
  // whole block) covers every byte handed out. Asked before the block leaves
  // the trees: when it fails, nothing has changed.
  const std::int64_t rest = static_cast<std::int64_t>(b->size) - need - kHeaderBytes;
  const bool split = rest >= 8;
  if (!(split ? memory->Commit(user + want, kHeaderBytes) : memory->Commit(user, b->size)))
    return nullptr;

  sizeRemove(b, best == root);
  treeRemove(addressNode(b), &header->addressRoot, false);

  std::uint32_t accounted = b->size;
  if (split) {
    // Its header lies in b's user bytes until b shrinks, bytes of a free
    // block that nothing reads: written unrecorded, as an undo that gives b
    // its size back leaves them unread again.
    auto *f = reinterpret_cast<ShmBlockHeader *>(user + want);
    *f = ShmBlockHeader{};
    f->size = static_cast<std::uint32_t>(rest);
    f->offset = linkOf(f);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    put(&b->size, want);
    insertFree(f);
    accounted = want + kHeaderBytes;
  }
  put(&header->freeBytes, header->freeBytes - static_cast<std::int32_t>(accounted));
  put(&header->usedBytes, header->usedBytes + accounted);

  put(&b->sizeGreater, kNone);
  put(&b->sizeLesser, kNone);
  put(&b->addressGreater, kNone);
  put(&b->addressLesser, kNone);
  put(&b->nextSameSize, kNone);
  put(&b->prevSameSize, kNone);
  user[want - 1] = 0;
  return user;
}

void ShmHeap::deallocate(void *p) {
  assert(heldByCaller(lock) && "release without the store mutex");
  if (p == nullptr || header == nullptr) return;
  const std::uint32_t userOffset = toOffset(p);
  // Nothing allocate hands out lies outside the view, below offset 64 or off
  // the 8-byte grid, and every block header names its own offset.
  if (userOffset == kOutside || userOffset < 2 * kHeaderBytes || userOffset % 8 != 0) return;
  const std::uint32_t offset = userOffset - kHeaderBytes;
  ShmBlockHeader *b = block(offset);
  if (b->offset != offset) return;
  if (journal == nullptr) return deallocateRecorded(p);
  const std::uint32_t mark = journal->Mark();
  try {
    deallocateRecorded(p);
  } catch (const RecordFull &) {
    // The block stays handed out: lost to the heap, which stays sound.
    undoRecord(mark);
  }
  journal->End(mark);
}

void ShmHeap::deallocateRecorded(void *p) {
  const std::uint32_t offset = toOffset(p) - kHeaderBytes;
  ShmBlockHeader *b = block(offset);
  if (g_fillFreed.load(std::memory_order_relaxed)) std::memset(p, kFreedByte, b->size);
  put(&header->freeBytes, header->freeBytes + static_cast<std::int32_t>(b->size));
  put(&header->usedBytes, header->usedBytes - b->size);

  const std::uint64_t behind = std::uint64_t{offset} + kHeaderBytes + b->size;
  const bool last = behind >= segmentSize();
  // The last block has no block behind it; splaying by its own offset finds
  // the free block in front of it all the same, so it is merged too.
  const std::uint32_t key = last ? offset : static_cast<std::uint32_t>(behind);

  Node root = node(splay(&header->addressRoot, key));
  if (root == nullptr) {
    insertFree(b);
    return;
  }
  // The free block with the greatest offset below the key, found before the
  // tree changes.
  Node front = nullptr;
  if (root[kKey] < key) {
    front = root;
  } else if ((front = node(root[kLesser])) != nullptr) {
    while (Node greater = node(front[kGreater])) front = greater;
  }

  if (!last && root[kKey] == key) {
    ShmBlockHeader *next = block(key);
    sizeRemove(next, false);
    treeRemove(root, &header->addressRoot, true);
    put(&b->size, b->size + next->size + kHeaderBytes);
    put(&header->freeBytes, header->freeBytes + static_cast<std::int32_t>(kHeaderBytes));
    put(&header->usedBytes, header->usedBytes - kHeaderBytes);
  }

  if (front != nullptr) {
    ShmBlockHeader *prev = block(front[kKey]);
    if (std::uint64_t{prev->offset} + kHeaderBytes + prev->size == offset) {
      // b becomes part of prev, which keeps its place in the address tree.
      sizeRemove(prev, false);
      put(&prev->size, prev->size + b->size + kHeaderBytes);
      put(&header->freeBytes, header->freeBytes + static_cast<std::int32_t>(kHeaderBytes));
      put(&header->usedBytes, header->usedBytes - kHeaderBytes);
      sizeInsert(prev);
      return;
    }
  }
  insertFree(b);
}

std::int32_t ShmHeap::nodeWeight(Node x, bool sizeTree) const {
  if (!sizeTree) return 1;
  std::int32_t count = 1;
  const std::uint64_t most = bytes / kHeaderBytes;
  for (ShmBlockHeader *c = block(reinterpret_cast<ShmBlockHeader *>(x)->nextSameSize);
       c != nullptr && static_cast<std::uint64_t>(count) < most; c = block(c->nextSameSize))
    ++count;
  return count;
}

// With an explicit stack: a tree that turns at every node is as deep as it
// has nodes, too deep for recursion. Bounded by what the segment can hold, so
// that a damaged tree with a cycle is counted short instead of forever.
std::int32_t ShmHeap::countTree(std::uint32_t link, bool sizeTree) const {
  const std::uint64_t most = bytes / kHeaderBytes;
  std::uint64_t visited = 0;
  std::int32_t count = 0;
  std::vector<std::uint32_t> stack;
  if (node(link) != nullptr) stack.push_back(link);
  while (!stack.empty() && ++visited <= most) {
    Node x = node(stack.back());
    stack.pop_back();
    count += nodeWeight(x, sizeTree);
    for (std::uint32_t child : {x[kLesser], x[kGreater]})
      if (node(child) != nullptr) stack.push_back(child);
  }
  return count;
}

std::int32_t ShmHeap::countFree(std::uint32_t sizeLink) const {
  return countTree(sizeLink, true);
}

std::int32_t ShmHeap::countNodes(std::uint32_t addressLink) const {
  return countTree(addressLink, false);
}

char *ShmHeap::statistics(char *buffer) const {
  std::int32_t total = static_cast<std::int32_t>(totalSize()), freeBytes = 0, bySize = 0,
               byAddress = 0;
  if (header != nullptr) {
    freeBytes = header->freeBytes;
    bySize = countFree(header->sizeRoot);
    byAddress = countNodes(header->addressRoot);
  }
  std::snprintf(buffer, kStatisticsSize, "T=%d,F=%d,L=%d,P=%d", total, freeBytes, bySize,
                byAddress);
  return buffer;
}

namespace {

std::string describe(const char *what, std::uint64_t a, std::uint64_t b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, what, static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

}  // namespace

std::string ShmHeap::checkInvariants(std::vector<Range> *handedOut) const {
  if (header == nullptr) return "no view";
  const std::uint32_t end = segmentSize();
  const std::uint64_t readable = readableBytes();

  // Tiling, own offsets, sizes.
  std::vector<std::uint32_t> blocks;
  std::uint64_t at = kHeaderBytes;
  while (at < end) {
    if (at + kHeaderBytes > end) return describe("block header at %llu runs past the end", at);
    if (at + kHeaderBytes > readable)
      return describe("block header at %llu lies beyond the committed %llu bytes", at, readable);
    const ShmBlockHeader *b = block(static_cast<std::uint32_t>(at));
    if (b->offset != at) return describe("block at %llu holds offset %llu", at, b->offset);
    if (b->size < 8 || b->size % 8 != 0)
      return describe("block at %llu has size %llu", at, b->size);
    blocks.push_back(static_cast<std::uint32_t>(at));
    at += kHeaderBytes + std::uint64_t{b->size};
  }
  if (at != end) return describe("the last block ends at %llu, the segment at %llu", at, end);
  const auto isBlock = [&](std::uint32_t offset) {
    return std::binary_search(blocks.begin(), blocks.end(), offset);
  };
  // A stored link is 0 for none, or the offset of a node of its tree's kind.
  const auto validLink = [&](std::uint32_t link, std::uint32_t nodeOffset) {
    return link == kNone || (link >= nodeOffset && isBlock(link - nodeOffset));
  };

  // In-order walk of a tree: strictly increasing keys is the search-tree order.
  const auto walk = [&](std::uint32_t rootLink, std::uint32_t nodeOffset, const char *tree,
                        std::vector<std::uint32_t> &nodes) -> std::string {
    if (!validLink(rootLink, nodeOffset))
      return std::string(tree) + describe(" tree: root link %llu is no node", rootLink);
    std::vector<std::uint32_t> stack;
    std::uint32_t link = rootLink;
    std::uint64_t lastKey = 0;
    bool first = true;
    while (link != kNone || !stack.empty()) {
      while (link != kNone) {
        if (stack.size() + nodes.size() > blocks.size())
          return std::string(tree) + " tree has a cycle";
        stack.push_back(link);
        const std::uint32_t lesser = node(link)[kLesser];
        if (!validLink(lesser, nodeOffset))
          return std::string(tree) + describe(" tree: node %llu links to %llu", link, lesser);
        link = lesser;
      }
      const std::uint32_t current = stack.back();
      stack.pop_back();
      Node x = node(current);
      if (!first && x[kKey] <= lastKey)
        return std::string(tree) + describe(" tree: key %llu follows %llu", x[kKey], lastKey);
      first = false;
      lastKey = x[kKey];
      nodes.push_back(current - nodeOffset);
      if (!validLink(x[kGreater], nodeOffset))
        return std::string(tree) + describe(" tree: node %llu links to %llu", current, x[kGreater]);
      link = x[kGreater];
    }
    return {};
  };

  std::vector<std::uint32_t> byAddress, sizeNodes;
  std::string error = walk(header->addressRoot, kAddressNode, "address", byAddress);
  if (!error.empty()) return error;
  for (std::uint32_t offset : byAddress)
    if (block(offset)->offset != offset)
      return describe("address node of block %llu has key %llu", offset, block(offset)->offset);
  error = walk(header->sizeRoot, 0, "size", sizeNodes);
  if (!error.empty()) return error;

  // The chains behind the size nodes.
  std::vector<std::uint32_t> bySize;
  for (std::uint32_t offset : sizeNodes) {
    const ShmBlockHeader *n = block(offset);
    if (n->prevSameSize != kNone) return describe("size node %llu has a predecessor", offset);
    bySize.push_back(offset);
    std::uint32_t prev = offset;
    for (std::uint32_t link = n->nextSameSize; link != kNone;) {
      if (!isBlock(link)) return describe("chain of %llu links to %llu", offset, link);
      if (bySize.size() > blocks.size()) return describe("chain of %llu has a cycle", offset);
      const ShmBlockHeader *c = block(link);
      if (c->size != n->size)
        return describe("chain of size %llu holds a block of %llu", n->size, c->size);
      if (c->prevSameSize != prev)
        return describe("chained block %llu points back to %llu", link, c->prevSameSize);
      bySize.push_back(link);
      prev = link;
      link = c->nextSameSize;
    }
  }
  std::sort(bySize.begin(), bySize.end());
  if (bySize != byAddress)
    return describe("%llu free blocks by size, %llu by address", bySize.size(), byAddress.size());

  // Handed-out blocks, accounting, neighbours.
  std::int64_t freeSum = 0;
  std::uint32_t prevEnd = 0;
  for (std::uint32_t offset : blocks) {
    const ShmBlockHeader *b = block(offset);
    if (std::binary_search(byAddress.begin(), byAddress.end(), offset)) {
      if (prevEnd == offset) return describe("free blocks side by side at %llu", offset);
      freeSum += b->size;
      prevEnd = offset + kHeaderBytes + b->size;
    } else if (b->sizeGreater || b->sizeLesser || b->addressGreater || b->addressLesser ||
               b->nextSameSize || b->prevSameSize) {
      return describe("handed-out block %llu has links", offset);
    }
  }
  if (freeSum != header->freeBytes)
    return describe("freeBytes %llu, free blocks hold %llu",
                    static_cast<std::uint32_t>(header->freeBytes), freeSum);
  if (header->usedBytes != totalSize() - static_cast<std::uint32_t>(header->freeBytes))
    return describe("usedBytes %llu with freeBytes %llu", header->usedBytes,
                    static_cast<std::uint32_t>(header->freeBytes));
  if (countFree(header->sizeRoot) != static_cast<std::int32_t>(byAddress.size()) ||
      countNodes(header->addressRoot) != static_cast<std::int32_t>(byAddress.size()))
    return describe("statistics count %llu free blocks, the walk %llu", countFree(header->sizeRoot),
                    byAddress.size());
  if (handedOut != nullptr) {
    handedOut->clear();
    for (std::uint32_t offset : blocks)
      if (!std::binary_search(byAddress.begin(), byAddress.end(), offset))
        handedOut->emplace_back(offset + kHeaderBytes, offset + kHeaderBytes + block(offset)->size);
  }
  return {};
}
