// Manager::checkInvariants on a Manager damaged as a dead process could leave
// it: sizes as untrusted as links, texts pointing anywhere. Each damage gets
// a description, never a fault or an endless walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "store/Recovery.h"
#include "store/tests/AttachTestSupport.h"
#include "store/tests/LayoutTestSupport.h"

namespace tarn {
namespace {

using test::nodeCount;
using test::setWords;
using test::treeHeader;
using test::wordsOf;
using Base = std::_Rb_tree_node_base;

// Long enough to keep their text outside the string.
const char kLongK[] = "a kind name longer than any short string";
// The second kind gives the kind-name tree a root with a child, which the circle damage below
// needs; its name is long too, so both names keep their text apart from the string.
const char kLongL[] = "another kind name longer than any short string";

// Each test starts from a store with two kinds and one written value, so the kind-name tree has
// two nodes and the first kind's series holds a block; a clean check at the end of SetUp means
// every later report comes from the damage applied.
class ManagerDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = Manager::getInstance(store.c_str(), 60);
    const Kind k = manager->registerKind(kLongK, 0);
    manager->registerKind(kLongL, 0);
    manager->setTimedValueKind(k, 1262304000, 1.5);
    // Taken after the public calls and held through each test, so the bodies can rewrite the
    // shared maps in place and call checkInvariants and repair under the lock.
    lock = std::make_unique<ShmLock>();
    ASSERT_EQ(manager->checkInvariants(), "");
  }
  void TearDown() override {
    lock.reset();
    manager.reset();
  }

  attachtest::StorePath store{attachtest::memoryStoreName("damage")};
  ManagerPtr manager;
  std::unique_ptr<ShmLock> lock;
};

// Each damage is applied, judged and mended in turn.
TEST_F(ManagerDamageTest, DamageIsDescribedInBoundedWork) {
  Manager &m = *manager;
  Serie &serie = *m.kindSeries.begin()->second;
  // Map keys are const; the cast lets the test rewrite the stored name's words in place, and
  // nameWords keeps the sound words for every mend.
  ShmString &firstName = const_cast<ShmString &>(m.kindIds.begin()->first);
  const auto nameWords = wordsOf(firstName);
  const std::size_t huge = SIZE_MAX;

  // Saved before each damage, put back after it.
  Base kindRoot{}, kindChild{}, blockRoot{}, stampRoot{}, stampHeader{};
  // Only one damage is applied at a time, so these saved copies are reused, filled by each apply
  // and read back by its mend.
  std::size_t kindCount = 0, blockCount = 0, stampCount = 0;
  Base *child = nullptr;
  // A stamp that matches no attachment of this store; the attachments damage adds it and its mend
  // erases it.
  const ProcessStamp stranger{0, 0, INT32_MAX};

  const struct {
    const char *what;
    std::function<void()> apply, mend;
    const char *found;
  } damages[] = {
      {"two kind-name nodes linked in a circle, counted 2^64 - 1",
       [&] {
         Base *root = treeHeader(m.kindIds)._M_parent;
         child = root->_M_right ? root->_M_right : root->_M_left;
         kindRoot = *root;
         kindChild = *child;
         // The root and its child are saved whole; the child, a leaf, then gets the root as a
         // child, so root and child point down at each other and any walk would loop.
         kindCount = nodeCount(m.kindIds);
         (child->_M_left ? child->_M_right : child->_M_left) = root;
         root->_M_parent = child;
         // A count of 2^64 - 1 cannot bound a walk; the checker reports it against what the
         // segment can hold.
         nodeCount(m.kindIds) = huge;
       },
       [&] {
         *treeHeader(m.kindIds)._M_parent = kindRoot;
         *child = kindChild;
         nodeCount(m.kindIds) = kindCount;
       },
       "kind names: more nodes than the segment holds"},
      {"a series' block node its own child, counted 2^64 - 1",
       [&] {
         Base *root = treeHeader(serie.blocks)._M_parent;
         blockRoot = *root;
         blockCount = nodeCount(serie.blocks);
         // The root becomes its own left child and its own parent: a descent would stay on one
         // node forever.
         root->_M_left = root;
         root->_M_parent = root;
         nodeCount(serie.blocks) = huge;
       },
       [&] {
         *treeHeader(serie.blocks)._M_parent = blockRoot;
         nodeCount(serie.blocks) = blockCount;
       },
       "series blocks: more nodes than the segment holds"},
      {"a kind name whose text lies outside the segment",
       [&] {
         auto words = nameWords;
         // The first word holds the text's address, as the freed-block damage below also uses;
         // 0x1000 lies outside the segment.
         words[0] = 0x1000;
         setWords(firstName, words);
       },
       [&] { setWords(firstName, nameWords); }, "kind names: text outside the segment"},
      {"a kind name 2^64 - 1 long",
       [&] {
         auto words = nameWords;
         // Both words get 2^64 - 1, and the checker reports this name the same way as a text
         // placed outside the segment.
         words[1] = words[2] = huge;
         setWords(firstName, words);
       },
       [&] { setWords(firstName, nameWords); }, "kind names: text outside the segment"},
      {"an attachment node linked as both children of the root",
       [&] {
         // A second attachment gives the root a child, so `only` is not null when both root links
         // and the header's outer links are pointed at it.
         m.attachments.emplace(stranger, 1);
         Base &header = treeHeader(m.attachments);
         Base *root = header._M_parent;
         stampRoot = *root;
         stampHeader = header;
         stampCount = nodeCount(m.attachments);
         Base *only = root->_M_left ? root->_M_left : root->_M_right;
         root->_M_left = root->_M_right = only;
         header._M_left = header._M_right = only;
         // Three nodes, the root and the node reached twice, as a walk would count them, so only
         // the double link is left to be found.
         nodeCount(m.attachments) = 3;
       },
       [&] {
         Base &header = treeHeader(m.attachments);
         *header._M_parent = stampRoot;
         header = stampHeader;
         nodeCount(m.attachments) = stampCount;
         m.attachments.erase(stranger);
       },
       "attachments: a node linked twice"},
      {"a kind name whose text lies in a block given back to the heap",
       [&] {
         void *freed = ShmContext::allocate(64);
         // Allocated and given back at once: the address lies in the segment, yet the checker
         // still reports the text outside it.
         ShmContext::deallocate(freed);
         auto words = nameWords;
         words[0] = reinterpret_cast<std::uintptr_t>(freed);
         setWords(firstName, words);
       },
       [&] { setWords(firstName, nameWords); }, "kind names: text outside the segment"},
      {"a held block remembered as without file",
       [&] { serie.absentBlocks.starts[0] = serie.blocks.begin()->first.value; },
       [&] { serie.absentBlocks.starts[0] = AbsentBlocks::kFree; },
       "a block remembered as without file that is not one"},
      {"a kind-name header of no colour (libstdc++ tells the header by its red)",
       [&] {
         // An int copied over the colour field leaves a value that is neither red nor black.
         const int none = 79 << 8;
         std::memcpy(&treeHeader(m.kindIds)._M_color, &none, sizeof none);
       },
       [&] { treeHeader(m.kindIds)._M_color = std::_S_red; }, "kind names: its header's colour"},
      {"a kind-name tree with a red root: a rebalance cut short",
       [&] { treeHeader(m.kindIds)._M_parent->_M_color = std::_S_red; },
       [&] { treeHeader(m.kindIds)._M_parent->_M_color = std::_S_black; },
       "kind names: its colours are wrong"},
  };
  // Every mend must pass a clean check before the next damage; ASSERT stops the loop, so a failed
  // mend is not blamed on later entries.
  for (const auto &d : damages) {
    d.apply();
    EXPECT_EQ(m.checkInvariants(), d.found) << d.what;
    d.mend();
    ASSERT_EQ(m.checkInvariants(), "") << d.what << ": not mended";
  }
}

// What a process killed in the middle of a change leaves, mended by
// Manager::repair so that the checker passes again, with nothing lost that
// the change had not brought.
TEST_F(ManagerDamageTest, RepairMendsWhatAKilledChangeLeaves) {
  Manager &m = *manager;
  Serie &serie = *m.kindSeries.begin()->second;
  const struct {
    const char *what;
    std::function<void()> apply;
    const char *mended;
  } kills[] = {
      {"a kind registered up to its first entry",
       [&] { m.kindIds.emplace(ShmString("half made"), Kind(m.lastKind.id + 1)); },
       "a registration that never finished"},
      {"a move in the order of use cut short", [&] { m.mostRecentUse->inUseOrder = false; },
       "the order of use"},
      {"an evicted block gone from the held ones, still listed as recent",
       [&] { serie.recentBlocks.push_back(Time(serie.blocks.begin()->first.value + serie.span)); },
       "a series' recent blocks"},
      {"a block listed as recent twice",
       [&] { serie.recentBlocks.push_back(serie.recentBlocks.front()); },
       "a series' recent blocks"},
      {"a release killed between its attachment and the count of users", [&] { ++m.users; },
       "users recounted"},
  };
  // All kills hit the same manager in turn; repair must return the given description, clear the
  // check and keep exactly the two registered kinds, so the half-made name is dropped.
  for (const auto &k : kills) {
    k.apply();
    EXPECT_NE(m.checkInvariants(), "") << k.what;
    EXPECT_EQ(repair(m), k.mended) << k.what;
    EXPECT_EQ(m.checkInvariants(), "") << k.what;
    EXPECT_EQ(m.kindIds.size(), 2u) << k.what;
    EXPECT_EQ(m.kindIds.count(ShmString(kLongK)), 1u) << k.what;
  }
  // Once every kill is mended, a further repair reports nothing.
  EXPECT_EQ(repair(m), "") << "a sound store needs no mending";
}

// A map a kill cannot leave unsound (its changes are undone whole) is never
// rebuilt from the nodes its root reaches, which could leave out one that
// holds data: the checker goes on refusing it, and the store is retired.
TEST_F(ManagerDamageTest, RepairLeavesAnUnsoundMapToTheChecker) {
  Manager &m = *manager;
  const struct {
    const char *what;
    std::function<void()> apply, undo;
  } damages[] = {
      {"a node linked, not yet counted", [&] { ++nodeCount(m.kindIds); },
       [&] { --nodeCount(m.kindIds); }},
      {"a rebalance cut short", [&] { treeHeader(m.kindSeries)._M_parent->_M_color = std::_S_red; },
       [&] { treeHeader(m.kindSeries)._M_parent->_M_color = std::_S_black; }},
  };
  // Here repair must leave the report unchanged, showing it did not rebuild the map; undoing the
  // damage by hand then gives a clean check before the next entry.
  for (const auto &d : damages) {
    d.apply();
    const std::string found = m.checkInvariants();
    EXPECT_NE(found, "") << d.what;
    repair(m);
    EXPECT_EQ(m.checkInvariants(), found) << d.what << ": left as it was";
    d.undo();
    EXPECT_EQ(m.checkInvariants(), "") << d.what;
  }
}

}  // namespace
}  // namespace tarn
