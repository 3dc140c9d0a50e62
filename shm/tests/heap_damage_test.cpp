// ShmHeap::checkInvariants on heaps damaged as a dead process could leave
// them: links that run in circles or out of the segment. Each is refused with
// a description, never a fault or an endless walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shm/SegmentLayout.h"
#include "shm/ShmHeap.h"
#include "shm/tests/TestMemory.h"

namespace {

constexpr int kKey = 0, kGreater = 1, kLesser = 2;
constexpr std::uint32_t kAddressNode = 12;

// Free blocks of 48 bytes (a node and two chained), 112 and 208 bytes, each
// between handed-out ones, then the free rest. Every page committed, so a
// damaged link can only mislead the checker, never fault the test.
class DamagedHeapTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBytes = 64 * 1024;

  DamagedHeapTest() : memory(kBytes), heap(&memory, nullptr, true) {}

  void SetUp() override {
    ASSERT_TRUE(memory.Commit(memory.GetData(), kBytes));
    std::vector<void *> freed;
    for (int n : {40, 40, 40, 100, 200}) {
      freed.push_back(heap.allocate(n));
      heap.allocate(8);
    }
    for (void *p : freed) heap.deallocate(p);
    ASSERT_EQ(heap.checkInvariants(), "");
  }

  ShmHeapHeader &header() { return *heap.getHeader(); }
  std::uint32_t *node(std::uint32_t link) {
    return reinterpret_cast<std::uint32_t *>(memory.GetData() + link);
  }
  ShmBlockHeader &block(std::uint32_t offset) {
    return *reinterpret_cast<ShmBlockHeader *>(memory.GetData() + offset);
  }
  // The last node on one side of a tree, from its root.
  std::uint32_t last(std::uint32_t root, int side) {
    std::uint32_t link = root;
    while (node(link)[side] != 0) link = node(link)[side];
    return link;
  }
  // The size-tree node of 48-byte blocks.
  std::uint32_t sizeNode48() {
    std::uint32_t link = header().sizeRoot;
    while (node(link)[kKey] != 48) link = node(link)[node(link)[kKey] < 48 ? kGreater : kLesser];
    return link;
  }

  TestMemory memory;
  ShmHeap heap;
};

TEST_F(DamagedHeapTest, LinksInCirclesOrOutOfTheSegmentAreDescribed) {
  const auto addressRoot = [&] { return header().addressRoot; };
  const auto sizeRoot = [&] { return header().sizeRoot; };
  const auto chained = [&](int i) {
    std::uint32_t at = sizeNode48();
    for (int k = 0; k <= i; ++k) at = block(at).nextSameSize;
    return at;
  };
  const struct {
    const char *what;
    std::function<void()> damage;
    const char *described;  // how the description begins
  } cases[] = {
      {"address tree: the least node's lesser link back to the root",
       [&] { node(last(addressRoot(), kLesser))[kLesser] = addressRoot(); }, "address tree"},
      {"address tree: the greatest node's greater link back to the root",
       [&] { node(last(addressRoot(), kGreater))[kGreater] = addressRoot(); }, "address tree"},
      {"address tree: a link into the middle of a node",
       [&] { node(last(addressRoot(), kLesser))[kLesser] = addressRoot() + 4; }, "address tree"},
      {"address tree: a link beyond the segment",
       [&] { node(last(addressRoot(), kGreater))[kGreater] = 0xFFFFFFF0u; }, "address tree"},
      {"address tree: a root link to a size node", [&] { header().addressRoot -= kAddressNode; },
       "address tree"},
      {"size tree: the least node's lesser link back to the root",
       [&] { node(last(sizeRoot(), kLesser))[kLesser] = sizeRoot(); }, "size tree"},
      {"size tree: the greatest node's greater link back to the root",
       [&] { node(last(sizeRoot(), kGreater))[kGreater] = sizeRoot(); }, "size tree"},
      {"size tree: a link beyond the segment",
       [&] { node(last(sizeRoot(), kLesser))[kLesser] = kBytes; }, "size tree"},
      {"same-size chain: the last block back to the first chained",
       [&] { block(chained(1)).nextSameSize = chained(0); }, "chained block"},
      {"same-size chain: the last block back to its node",
       [&] { block(chained(1)).nextSameSize = sizeNode48(); }, "chained block"},
      {"same-size chain: a block its own successor",
       [&] { block(chained(0)).nextSameSize = chained(0); }, "chained block"},
      {"same-size chain: a link beyond the segment",
       [&] { block(chained(1)).nextSameSize = 0xFFFFFFF0u; }, "chain of"},
  };
  const std::vector<unsigned char> sound(memory.GetData(), memory.GetData() + kBytes);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const std::string description = heap.checkInvariants();
    EXPECT_EQ(description.rfind(c.described, 0), 0u) << description;
    std::memcpy(memory.GetData(), sound.data(), kBytes);
    ASSERT_EQ(heap.checkInvariants(), "");
  }
}

// A full segment of 8-byte free blocks, each between two handed-out ones,
// whose address tree is sound but turns at every node: the greatest key at
// the root, the least below it, the greatest left below that, and so on.
// Every invariant holds. The checker's counts (countLesserSpine and
// countGreaterSpine, which statistics() shares) recurse once per turn, here
// about 1.6 million deep, which runs off an 8 MiB stack: enabled once they
// count without recursing.
TEST(DamagedFullHeap, TreeThatTurnsAtEveryNodeIsCountedWithoutRecursion) {
  TestMemory memory(kSegmentSize);
  ASSERT_TRUE(memory.Commit(memory.GetData(), kSegmentSize));
  ShmHeap heap(&memory, nullptr, true);
  unsigned char *base = memory.GetData();
  const auto block = [&](std::uint32_t offset) -> ShmBlockHeader & {
    return *reinterpret_cast<ShmBlockHeader *>(base + offset);
  };

  // Free block i at 32 + 80 i, a handed-out one behind it; the last
  // handed-out block takes the rest. The free blocks hang as one chain
  // behind the first, the only size node.
  const std::uint32_t n = (kSegmentSize - 32 - 80) / 80;
  const auto freeAt = [](std::uint32_t i) { return 32 + 80 * i; };
  for (std::uint32_t i = 0; i < n; ++i) {
    block(freeAt(i)) = ShmBlockHeader{
        8, 0, 0, freeAt(i), 0, 0, i + 1 < n ? freeAt(i + 1) : 0, i > 0 ? freeAt(i - 1) : 0};
    block(freeAt(i) + 40) = ShmBlockHeader{8, 0, 0, freeAt(i) + 40, 0, 0, 0, 0};
  }
  const std::uint32_t tail = freeAt(n);
  block(tail) = ShmBlockHeader{kSegmentSize - tail - 32, 0, 0, tail, 0, 0, 0, 0};

  // The address tree: n-1, 0, n-2, 1, ... each the only child of the one before.
  std::vector<std::uint32_t> order;
  bool top = true;
  for (std::uint32_t lo = 0, hi = n; lo < hi;) order.push_back((top = !top) ? lo++ : --hi);
  for (std::size_t j = 1; j < order.size(); ++j) {
    ShmBlockHeader &parent = block(freeAt(order[j - 1]));
    (order[j] < order[j - 1] ? parent.addressLesser : parent.addressGreater) =
        freeAt(order[j]) + kAddressNode;
  }

  ShmHeapHeader &h = *heap.getHeader();
  h.sizeRoot = freeAt(0);
  h.addressRoot = freeAt(order[0]) + kAddressNode;
  h.freeBytes = static_cast<std::int32_t>(8 * n);
  h.usedBytes = heap.totalSize() - 8 * n;

  EXPECT_EQ(heap.checkInvariants(), "");
  char figures[ShmHeap::kStatisticsSize];
  const std::string count = std::to_string(n);
  EXPECT_EQ(std::string(heap.statistics(figures)),
            "T=134217664,F=" + std::to_string(8 * n) + ",L=" + count + ",P=" + count);
}

}  // namespace
