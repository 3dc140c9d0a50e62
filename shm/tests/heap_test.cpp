// The segment heap on a stand-in block of process memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "shm/tests/TestMemory.h"

namespace {

// The heap keeps 32 bytes of its own header at offset 0 and the first block's 32-byte header at
// offset 32, so a fresh heap's single free block starts its user bytes at 64 and spans everything
// after them.
constexpr std::uint32_t kTotal = kSegmentSize - 64;  // 134217664
// Statistics of a heap with nothing handed out; tests compare against it to show that releases
// merged every block back into the one at offset 32.
const std::string kFresh = "T=134217664,F=134217664,L=1,P=1";

class HeapTest : public ::testing::Test {
 public:
  // Passing true lays a new heap out over the memory; the handle made with false in the
  // root-object test takes an existing one as it stands.
  explicit HeapTest(std::uint32_t bytes = kSegmentSize)
      : memory(bytes), heap(&memory, nullptr, true) {}

  ShmHeapHeader &header() { return *heap.getHeader(); }
  unsigned char *base() { return memory.GetData(); }
  std::string statistics() {
    char buffer[ShmHeap::kStatisticsSize];
    return heap.statistics(buffer);
  }
  std::uint32_t offsetOf(const void *p) { return heap.toOffset(p); }
  ShmBlockHeader *blockAt(std::uint32_t offset) {
    return reinterpret_cast<ShmBlockHeader *>(base() + offset);
  }
  // Every block's user bytes follow a 32-byte header, so the header sits 32 below the user
  // pointer.
  ShmBlockHeader *blockOf(const void *user) { return blockAt(offsetOf(user) - 32); }
  // Allocates the rest of the heap as one block.
  void *takeRest() {
    // A request of n bytes needs (n + 8) rounded down to a multiple of 8, so freeBytes - 40 needs
    // freeBytes - 32, the most a request may need.
    void *p = heap.allocate(header().freeBytes - 40);
    EXPECT_NE(p, nullptr);
    return p;
  }
  // The header plus the free blocks, to compare states.
  std::string snapshot() {
    // The walk steps over every block, free or handed out, by its 32-byte header plus its size, so
    // it only ends cleanly if blocks tile the memory exactly to its end.
    std::string text = statistics() + " used=" + std::to_string(header().usedBytes);
    for (std::uint32_t at = 32; at < memory.GetSize(); at += 32 + blockAt(at)->size)
      text += " " + std::to_string(at) + ":" + std::to_string(blockAt(at)->size);
    return text;
  }

  TestMemory memory;
  ShmHeap heap;
};

TEST_F(HeapTest, FreshSegmentFigures) {
  EXPECT_EQ(heap.totalSize(), kTotal);
  EXPECT_EQ(header().sizeRoot, 32u);
  // Each block header holds two tree nodes: the size node at the block's offset and the address
  // node 12 bytes into it, hence 32 and 44.
  EXPECT_EQ(header().addressRoot, 44u);
  EXPECT_EQ(header().freeBytes, static_cast<std::int32_t>(kTotal));
  EXPECT_EQ(header().usedBytes, 0u);
  EXPECT_EQ(header().rootObject, 0u);
  EXPECT_EQ(statistics(), kFresh);
  const ShmBlockHeader &first = *blockAt(32);
  EXPECT_EQ(first.size, kTotal);
  EXPECT_EQ(first.offset, 32u);
  for (std::uint32_t link : {first.sizeGreater, first.sizeLesser, first.addressGreater,
                             first.addressLesser, first.nextSameSize, first.prevSameSize})
    EXPECT_EQ(link, 0u);
  EXPECT_EQ(heap.checkInvariants(), "");
}

TEST_F(HeapTest, FirstAllocationsAndTheirRelease) {
  // Byte 71 is the last of the 8 user bytes the first allocation gets; it is set beforehand to
  // show that allocation zeroes it.
  base()[71] = 0xAA;
  void *a = heap.allocate(1);
  ASSERT_EQ(a, base() + 64);
  EXPECT_EQ(blockOf(a)->size, 8u);
  EXPECT_EQ(base()[71], 0);
  ASSERT_EQ(memory.calls.size(), 1u);
  // Splitting commits only the 32-byte header of the free block left behind, at 64 + 8 = 72.
  EXPECT_EQ(memory.calls[0], std::make_pair(72u, 32u));
  // freeBytes counts the sizes of free blocks, not their headers: the free block shrinks by 8
  // bytes handed out plus 32 for the new header behind them.
  EXPECT_EQ(header().freeBytes, 134217624);
  EXPECT_EQ(header().usedBytes, 40u);
  EXPECT_EQ(header().sizeRoot, 72u);
  EXPECT_EQ(header().addressRoot, 84u);

  // The next block starts at 72 and its user bytes at 104; 8 bytes need 16, and 100 bytes need
  // 104, so c's header sits at 120 and its user bytes at 152, leaving 134217624 - 48 - 136 =
  // 134217440 free.
  void *b = heap.allocate(8);
  EXPECT_EQ(b, base() + 104);
  EXPECT_EQ(blockOf(b)->size, 16u);
  void *c = heap.allocate(100);
  EXPECT_EQ(c, base() + 152);
  EXPECT_EQ(blockOf(c)->size, 104u);
  EXPECT_EQ(header().freeBytes, 134217440);
  EXPECT_EQ(heap.checkInvariants(), "");

  // Releasing the middle block first lets a merge with it from the front and c from behind, ending
  // in the single block at 32.
  for (void *p : {b, a, c}) {
    heap.deallocate(p);
    ASSERT_EQ(heap.checkInvariants(), "");
  }
  EXPECT_EQ(header().sizeRoot, 32u);
  EXPECT_EQ(header().addressRoot, 44u);
  EXPECT_EQ(blockAt(32)->size, kTotal);
  EXPECT_EQ(header().usedBytes, 0u);
  EXPECT_EQ(statistics(), kFresh);
}

TEST_F(HeapTest, RefusedRequestsChangeNothing) {
  void *kept = heap.allocate(1000);
  ASSERT_NE(kept, nullptr);
  const std::int32_t freeBytes = header().freeBytes;
  // need = freeBytes - 24 is above freeBytes - 32; INT_MAX + 8 overflows 32 bits.
  for (int n : {0, -5, INT_MIN, INT_MAX, INT_MAX - 7, freeBytes - 31, freeBytes}) {
    // A refused request must leave the layout, the header figures and the commit calls exactly as
    // they were.
    const std::string before = snapshot();
    const std::size_t commits = memory.calls.size();
    EXPECT_EQ(heap.allocate(n), nullptr) << n;
    EXPECT_EQ(snapshot(), before) << n;
    EXPECT_EQ(memory.calls.size(), commits) << n;
    EXPECT_EQ(heap.checkInvariants(), "") << n;
  }
}

TEST_F(HeapTest, SingleFreeBlockIsTakenWholeOnlyWithRoomForAHeader) {
  const std::uint32_t k = kTotal;
  // Need k exceeds freeBytes - 32, the most the single block can give.
  EXPECT_EQ(heap.allocate(k - 8), nullptr);  // need k
  EXPECT_EQ(statistics(), kFresh);
  void *p = heap.allocate(k - 40);  // need k - 32
  ASSERT_EQ(p, base() + 64);
  // Need k - 32 leaves a rest of 32 bytes, too small for a header plus a block, so the whole block
  // of k is handed out.
  EXPECT_EQ(blockOf(p)->size, k);
  EXPECT_EQ(header().freeBytes, 0);
  EXPECT_EQ(header().sizeRoot, 0u);
  EXPECT_EQ(header().addressRoot, 0u);
  EXPECT_EQ(heap.allocate(1), nullptr);
  EXPECT_EQ(heap.checkInvariants(), "");
  heap.deallocate(p);
  EXPECT_EQ(statistics(), kFresh);
}

// A free block of `bytes` between two handed-out blocks, at the start of the heap.
class IsolatedBlockTest : public HeapTest {
 protected:
  void *isolate(std::uint32_t bytes) {
    // Asking bytes - 8 makes need equal to bytes, and the 8-byte allocation behind keeps the
    // released block from merging with the rest of the heap.
    void *p = heap.allocate(static_cast<int>(bytes) - 8);
    heap.allocate(8);
    heap.deallocate(p);
    EXPECT_EQ(blockOf(p)->size, bytes);
    return p;
  }
};

TEST_F(IsolatedBlockTest, RestBelowFortyBytesIsHandedOutWhole) {
  const std::uint32_t need = 200;
  void *p = isolate(need + 32);
  EXPECT_EQ(heap.allocate(need - 8), p);
  EXPECT_EQ(blockOf(p)->size, need + 32);
  // A block handed out whole has its 232 user bytes committed, starting at its user address.
  EXPECT_EQ(memory.calls.back(), std::make_pair(offsetOf(p), need + 32));
  EXPECT_EQ(heap.checkInvariants(), "");
}

TEST_F(IsolatedBlockTest, RestOfFortyBytesSplitsOffEightByteBlock) {
  const std::uint32_t need = 200;
  void *p = isolate(need + 40);
  const std::int32_t freeBefore = header().freeBytes;
  EXPECT_EQ(heap.allocate(need - 8), p);
  // A rest of 40 bytes holds a 32-byte header and an 8-byte block, so the block is split at
  // exactly need.
  EXPECT_EQ(blockOf(p)->size, need);
  ShmBlockHeader *rest = blockAt(offsetOf(p) + need);
  EXPECT_EQ(rest->size, 8u);
  EXPECT_EQ(rest->offset, offsetOf(p) + need);
  // The free block of 240 becomes a free block of 8, so freeBytes drops by 232.
  EXPECT_EQ(header().freeBytes, freeBefore - static_cast<std::int32_t>(need + 32));
  EXPECT_EQ(heap.checkInvariants(), "");
}

TEST_F(HeapTest, FreeBytesInSmallFragmentsDoNotServeALargerRequest) {
  std::vector<void *> fragments;
  for (int i = 0; i < 6; ++i) {
    // Forty bytes need 48; the 8-byte allocation after each needs 16 and keeps neighbouring
    // fragments from merging.
    fragments.push_back(heap.allocate(40));  // 48 bytes each
    heap.allocate(8);
  }
  takeRest();
  for (void *p : fragments) heap.deallocate(p);
  ASSERT_EQ(header().freeBytes, 288);
  const std::string before = snapshot();
  EXPECT_EQ(heap.allocate(200), nullptr);  // need 208 <= 288 - 32, no block holds it
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(heap.checkInvariants(), "");
  // Forty bytes need exactly 48, so one fragment serves it.
  EXPECT_NE(heap.allocate(40), nullptr);
}

TEST_F(HeapTest, ReleaseIgnoresAddressesItNeverHandedOut) {
  void *p = heap.allocate(64);
  const std::string before = snapshot();
  unsigned char *user = static_cast<unsigned char *>(p);
  // Each address is null, outside the segment, inside the heap's header, inside a block header,
  // misaligned, or inside a block's user bytes; none is the start of a handed-out block.
  for (void *q : {static_cast<void *>(nullptr), static_cast<void *>(base() - 1),
                  static_cast<void *>(base() + kSegmentSize), static_cast<void *>(base() + 8),
                  static_cast<void *>(base() + 40), static_cast<void *>(user + 3),
                  static_cast<void *>(user + 16)}) {
    heap.deallocate(q);
    EXPECT_EQ(snapshot(), before) << q;
  }
  EXPECT_EQ(heap.checkInvariants(), "");
}

TEST_F(HeapTest, OffsetConversions) {
  const std::uint32_t s = kSegmentSize;
  // Offsets below 32 fall in the heap's own header, so 0 serves as the null offset and nothing
  // there converts to a pointer.
  EXPECT_EQ(heap.toPointer(0), nullptr);
  EXPECT_EQ(heap.toPointer(31), nullptr);
  EXPECT_EQ(heap.toPointer(s), nullptr);
  EXPECT_EQ(heap.toPointer(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(heap.toPointer(32), base() + 32);
  EXPECT_EQ(heap.toPointer(s - 1), base() + s - 1);
  // An address outside the segment converts to 0xFFFFFFFF, not to 0.
  EXPECT_EQ(heap.toOffset(base() - 1), 0xFFFFFFFFu);
  EXPECT_EQ(heap.toOffset(base() + s), 0xFFFFFFFFu);
  EXPECT_EQ(heap.toOffset(base() + 32), 32u);
  EXPECT_EQ(heap.toOffset(base()), 0u);
}

TEST_F(HeapTest, RootObjectIsKeptInTheHeaderAcrossHandles) {
  void *object = heap.allocate(24);
  heap.setRootObject(object);
  EXPECT_EQ(heap.rootObject(), object);
  // A process that opens the segment takes the heap as it is.
  const std::string before = snapshot();
  // Both handles read the root object from the same header, so a change made through one shows
  // through the other.
  ShmHeap opened(&memory, nullptr, false);
  EXPECT_EQ(opened.rootObject(), object);
  EXPECT_EQ(snapshot(), before);
  opened.setRootObject(nullptr);
  EXPECT_EQ(heap.rootObject(), nullptr);
}

// Four blocks of 48 bytes, none next to another free block:
// A1 s A2 s A3 s t A4 s rest
class ChainTest : public HeapTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      // Each 48-byte block is followed by a 16-byte separator; after the third a second 16-byte
      // block follows, so releasing behindThird merges only with the third.
      blocks[i] = blockOf(heap.allocate(40));
      void *separator = heap.allocate(8);
      if (i == 2) {
        behindThird = separator;
        heap.allocate(8);
      }
    }
    // The first block released becomes the size node; the three released after it join its chain.
    for (ShmBlockHeader *b : blocks) heap.deallocate(reinterpret_cast<unsigned char *>(b) + 32);
    ASSERT_EQ(heap.checkInvariants(), "");
  }
  std::uint32_t off(int i) { return offsetOf(blocks[i]); }
  // The node of 48-byte blocks followed by its chain.
  std::vector<std::uint32_t> sizeChain(std::uint32_t node) {
    std::vector<std::uint32_t> chain{node};
    // The node is never linked as a chain member, so its back link stays 0; each chained block
    // must link back to the one before it.
    EXPECT_EQ(blockAt(node)->prevSameSize, 0u);
    for (std::uint32_t at = blockAt(node)->nextSameSize; at != 0; at = blockAt(at)->nextSameSize) {
      EXPECT_EQ(blockAt(at)->prevSameSize, chain.back());
      chain.push_back(at);
    }
    return chain;
  }

  ShmBlockHeader *blocks[4] = {};
  void *behindThird = nullptr;
};

TEST_F(ChainTest, FirstNodeStaysAndLaterBlocksQueueLastInFirstOut) {
  // Blocks join the chain behind the node, newest first: A4, A3, A2.
  EXPECT_EQ(sizeChain(off(0)), (std::vector<std::uint32_t>{off(0), off(3), off(2), off(1)}));
  EXPECT_EQ(heap.allocate(40), reinterpret_cast<unsigned char *>(blocks[0]) + 32);
  // Taking the node promotes the head of its chain, A4, to node.
  EXPECT_EQ(sizeChain(off(3)), (std::vector<std::uint32_t>{off(3), off(2), off(1)}));
  EXPECT_EQ(heap.checkInvariants(), "");
  EXPECT_EQ(heap.allocate(40), reinterpret_cast<unsigned char *>(blocks[3]) + 32);
  EXPECT_EQ(sizeChain(off(2)), (std::vector<std::uint32_t>{off(2), off(1)}));
}

TEST_F(ChainTest, ChainedBlockLeavesWithoutDisturbingTheNode) {
  // Releasing the block behind A3 merges A3 into a larger block.
  heap.deallocate(behindThird);
  // Block 48, separator's header 32, separator 16.
  EXPECT_EQ(blocks[2]->size, 48u + 32 + 16);
  EXPECT_EQ(sizeChain(off(0)), (std::vector<std::uint32_t>{off(0), off(3), off(1)}));
  EXPECT_EQ(heap.checkInvariants(), "");
}

TEST_F(HeapTest, LastBlockMergesWithTheFreeBlockInFrontOfIt) {
  void *a = heap.allocate(100);
  void *b = heap.allocate(100);
  void *last = takeRest();
  heap.deallocate(a);
  heap.deallocate(last);  // not adjacent to a: stays apart
  EXPECT_EQ(heap.checkInvariants(), "");
  // a (104) and last (134217664 - 272 = 134217392) stay apart because b, still handed out, lies
  // between them.
  EXPECT_EQ(statistics(), "T=134217664,F=134217496,L=2,P=2");
  heap.deallocate(b);
  EXPECT_EQ(statistics(), kFresh);

  a = heap.allocate(100);
  last = takeRest();
  heap.deallocate(a);
  // Here a lies directly in front of last, so releasing last merges the two.
  heap.deallocate(last);
  EXPECT_EQ(statistics(), kFresh);
  EXPECT_EQ(heap.checkInvariants(), "");
}

TEST_F(HeapTest, FailedCommitHandsNothingOut) {
  // Split: the header behind the block lies beyond what can be committed.
  memory.commitLimit = TestMemory::kPage;
  std::string before = snapshot();
  EXPECT_EQ(heap.allocate(5000), nullptr);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(heap.checkInvariants(), "");
  EXPECT_EQ(heap.allocate(100), base() + 64);

  // Whole block: its user bytes lie beyond what can be committed.
  memory.commitLimit = UINT64_MAX;
  void *big = heap.allocate(8000);
  heap.allocate(8);
  heap.deallocate(big);
  memory.commitLimit = TestMemory::kPage;
  before = snapshot();
  // 7990 bytes need 7992; the released block of 8008 leaves a rest of 16, so it is handed out
  // whole and its user bytes must be committed.
  EXPECT_EQ(heap.allocate(7990), nullptr);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(heap.checkInvariants(), "");
  memory.commitLimit = UINT64_MAX;
  EXPECT_EQ(heap.allocate(7990), big);
}

// Mixed sizes from a few bytes to a series block's 256 KiB; every step is
// checked against the layout invariants, and every block's bytes must survive
// until it is released (overlapping blocks would mix them).
void runRandomSequence(HeapTest &test, ShmHeap &heap, std::uint32_t seed, int steps, int maxSmall,
                       bool expectRoom) {
  std::mt19937 random(seed);
  struct Live {
    unsigned char *p;
    int n;
    unsigned char tag;
  };
  std::vector<Live> live;
  const auto pickSize = [&]() -> int {
    // 70% small requests, 20% up to 4096, 8% up to maxSmall, 2% exactly 262144 when maxSmall
    // reaches that size.
    const int kind = static_cast<int>(random() % 100);
    if (kind < 70) return 1 + static_cast<int>(random() % 64);
    if (kind < 90) return 65 + static_cast<int>(random() % 4032);
    if (kind < 98 || maxSmall < 262144) return 1 + static_cast<int>(random() % maxSmall);
    return 262144;
  };
  for (int step = 0; step < steps; ++step) {
    // Releases become more frequent past 300 live blocks, which keeps the live set from growing
    // without bound.
    const bool release = !live.empty() && random() % 100 < (live.size() > 300 ? 60u : 40u);
    if (release) {
      const std::size_t i = random() % live.size();
      const Live l = live[i];
      for (int k = 0; k < l.n; ++k)
        ASSERT_EQ(l.p[k], l.tag) << "step " << step << ": block bytes were overwritten";
      heap.deallocate(l.p);
      // Swapping in the last element removes the entry without shifting the rest.
      live[i] = live.back();
      live.pop_back();
    } else {
      const int n = pickSize();
      unsigned char *p = static_cast<unsigned char *>(heap.allocate(n));
      const std::uint32_t need = (static_cast<std::uint32_t>(n) + 8) & ~7u;
      if (p == nullptr) {
        ASSERT_FALSE(expectRoom) << "step " << step << ": allocate(" << n << ") failed";
        // Only when no free block holds need bytes.
        std::uint32_t largest = 0;
        const ShmHeapHeader &h = *heap.getHeader();
        // Following sizeGreater from the size root ends at the largest free block.
        for (std::uint32_t at = h.sizeRoot; at != 0; at = test.blockAt(at)->sizeGreater)
          largest = test.blockAt(at)->size;
        // A refusal is justified only if no free block is big enough or need exceeds freeBytes -
        // 32.
        ASSERT_TRUE(largest < need || static_cast<std::int64_t>(need) > h.freeBytes - 32)
            << "step " << step << ": refused " << n << " with a free block of " << largest;
      } else {
        ASSERT_EQ(test.offsetOf(p) % 8, 0u);
        ASSERT_GE(test.blockOf(p)->size, need);
        // The last byte of need is zeroed by allocation even when n leaves it unused, as with n =
        // 1, whose need is 8.
        ASSERT_EQ(p[need - 1], 0) << "step " << step;
        const auto tag = static_cast<unsigned char>(1 + random() % 255);
        std::memset(p, tag, static_cast<std::size_t>(n));
        live.push_back({p, n, tag});
      }
    }
    const std::string error = heap.checkInvariants();
    ASSERT_EQ(error, "") << "step " << step << (release ? " (release)" : " (allocate)");
  }
  for (const Live &l : live) heap.deallocate(l.p);
  ASSERT_EQ(heap.checkInvariants(), "");
  // With everything released, the free bytes equal the heap's total, as for a single free block.
  ASSERT_EQ(heap.getHeader()->freeBytes, static_cast<std::int32_t>(heap.totalSize()));
}

TEST_F(HeapTest, RandomSequenceKeepsEveryInvariant) {
  runRandomSequence(*this, heap, 20240601, 12000, 262144, true);
  EXPECT_EQ(statistics(), kFresh);
}

class SmallHeapTest : public HeapTest {
 protected:
  // A 64 KiB heap runs out of room often, so refused requests get checked; its total is 65536 - 64
  // = 65472.
  SmallHeapTest() : HeapTest(64 * 1024) {}
};

TEST_F(SmallHeapTest, RandomSequenceNearExhaustionKeepsEveryInvariant) {
  runRandomSequence(*this, heap, 7, 12000, 3000, false);
  EXPECT_EQ(statistics(), "T=65472,F=65472,L=1,P=1");
}

}  // namespace
