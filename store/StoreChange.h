// Changes of the store's maps, lists and vectors that a kill leaves whole or
// not at all.
//
// libstdc++ links a map's node in and rebalances the tree in a few dozen
// stores, and a rotation half done leaves a subtree that nothing points to:
// no walk of the tree can find it again. So, before such a change writes
// anything, every word it will write is recorded with its value in the heap
// journal (shm/HeapJournal.h), and the next holder of the store mutex writes
// them back: the change never happened, and at worst its node is lost to the
// heap.
//
// Which words a rebalance writes depends on the colours around the new or
// erased node. They are found by running the rebalance beforehand on a copy
// of the links it touches (Rebalance below: the same steps as libstdc++'s
// _Rb_tree_insert_and_rebalance and _Rb_tree_rebalance_for_erase, checked
// against them by store/tests/store_change_test.cpp). Only the low words of
// links are recorded: the segment lies below 4 GiB, so the high words are 0
// before and after.
//
// An erased entry leaves its map as one change; its value is destroyed and
// its node freed after the change has ended, so that an undone erase never
// brings back a value that is gone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <stdexcept>
#include <utility>

#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "shm/ShmObject.h"

namespace tarn {

// One change: words recorded from construction on stand from destruction on.
class StoreChange {
 public:
  StoreChange()
      : heap_(g_shmContext != nullptr ? g_shmContext->getHeap() : nullptr),
        mark_(heap_ != nullptr ? heap_->beginChange() : 0) {}
  ~StoreChange() {
    if (heap_ != nullptr) heap_->endChange(mark_);
  }
  StoreChange(const StoreChange &) = delete;
  StoreChange &operator=(const StoreChange &) = delete;
  using Base = std::_Rb_tree_node_base;

  // The 32-bit word at p; nothing outside the segment. Throws SegmentFull
  // when the record cannot grow, before anything is changed.
  void word(const void *p) {
    if (heap_ != nullptr && !heap_->recordStoreWord(p)) throw SegmentFull();
  }
  // The low word of a pointer or count the change may write.
  template <class T>
  void low(const T *field) {
    static_assert(sizeof(T) == 8, "a pointer or a count");
    word(field);
  }

  // The links of node (colour, parent, left, right).
  void treeNode(const std::_Rb_tree_node_base *node) {
    word(&node->_M_color);
    low(&node->_M_parent);
    low(&node->_M_left);
    low(&node->_M_right);
  }

  // What inserting key into map writes, unless the key is there already.
  template <class Map, class Key>
  void mapInsert(Map &map, const Key &key);
  // What erasing the entry at it from map writes.
  template <class Map>
  void mapErase(Map &map, typename Map::iterator it);
  // Every link of the list and its size: lists changed this way are short.
  template <class List>
  void list(List &list);
  // The vector's three pointers.
  template <class Vector>
  void vector(Vector &vector) {
    auto *words = reinterpret_cast<const std::uintptr_t *>(&vector);
    static_assert(sizeof(Vector) == 3 * sizeof(std::uintptr_t), "begin, end, end of storage");
    for (int i = 0; i < 3; ++i) low(words + i);
  }

 private:
  static std::size_t &nodeCount(std::_Rb_tree_node_base *header) {
    return reinterpret_cast<std::_Rb_tree_header *>(header)->_M_node_count;
  }
  template <class Map>
  static std::_Rb_tree_node_base *headerOf(Map &map) {
    return map.end()._M_node;
  }

  ShmHeap *heap_;
  std::uint32_t mark_;
};

// A rebalance run on a copy of the links it reads and writes: what it writes
// stays here, so the tree is untouched, and written() lists the nodes whose
// links it would change.
class Rebalance {
 public:
  using Base = std::_Rb_tree_node_base;

  // Inserting x as the left or right child of p.
  void insert(bool left, Base *x, Base *p, Base &header);
  // Erasing z; the node to free, always z.
  Base *erase(Base *z, Base &header);

  std::size_t size() const { return count_; }
  Base *node(std::size_t i) const { return nodes_[i]; }
  // The links i would have afterwards.
  std::_Rb_tree_color color(std::size_t i) const { return links_[i].color; }
  Base *parent(std::size_t i) const { return links_[i].parent; }
  Base *left(std::size_t i) const { return links_[i].left; }
  Base *right(std::size_t i) const { return links_[i].right; }

 private:
  struct Links {
    std::_Rb_tree_color color;
    Base *parent, *left, *right;
  };
  // A rebalance writes a few nodes per level of a tree at most 2 log2(n)
  // deep; a 128 MiB segment holds fewer than 2^22 nodes.
  static constexpr std::size_t kMost = 256;

  const Links &get(Base *x) const;
  Links &set(Base *x);
  std::_Rb_tree_color &color(Base *x) { return set(x).color; }
  Base *&parent(Base *x) { return set(x).parent; }
  Base *&left(Base *x) { return set(x).left; }
  Base *&right(Base *x) { return set(x).right; }
  bool red(Base *x) const { return x != nullptr && get(x).color == std::_S_red; }
  // Sides by number, so that each step is written once for both.
  static constexpr int kLeft = 0, kRight = 1;
  static constexpr Base *Links::*kChild[2] = {&Links::left, &Links::right};
  Base *&child(Base *x, int side) { return set(x).*kChild[side]; }
  void rotate(Base *x, int side, Base &header);
  void replace(Base *x, Base *now, Base &header);

  Base *nodes_[kMost];
  Links links_[kMost];
  std::size_t count_ = 0;
  mutable Links read_;
};

template <class Map, class Key>
void StoreChange::mapInsert(Map &map, const Key &key) {
  const auto next = map.lower_bound(key);
  if (next != map.end() && !map.key_comp()(key, next->first)) return;
  Base *const header = headerOf(map);
  // The new node's place is the one free child between its neighbours.
  Base *parent;
  bool left;
  if (header->_M_parent == nullptr) {
    parent = header;
    left = true;
  } else if (next == map.end()) {
    parent = header->_M_right;
    left = false;
  } else if (next._M_node->_M_left == nullptr) {
    parent = next._M_node;
    left = true;
  } else {
    parent = std::prev(next)._M_node;
    left = false;
  }
  Base phantom{};  // the node to come: not in the segment, not recorded
  Rebalance r;
  r.insert(left, &phantom, parent, *header);
  for (std::size_t i = 0; i < r.size(); ++i) treeNode(r.node(i));
  low(&nodeCount(header));
}

template <class Map>
void StoreChange::mapErase(Map &map, typename Map::iterator it) {
  Base *const header = headerOf(map);
  Rebalance r;
  r.erase(it._M_node, *header);
  for (std::size_t i = 0; i < r.size(); ++i) treeNode(r.node(i));
  low(&nodeCount(header));
}

template <class List>
void StoreChange::list(List &list) {
  using ListBase = std::__detail::_List_node_base;
  ListBase *const header = list.end()._M_node;
  low(&header->_M_next);
  low(&header->_M_prev);
  low(&reinterpret_cast<std::__detail::_List_node_header *>(header)->_M_size);
  std::size_t left = list.size();
  for (ListBase *x = header->_M_next; x != header && left-- > 0; x = x->_M_next) {
    low(&x->_M_next);
    low(&x->_M_prev);
  }
}

// Inserts key, with its value made from args, unless it is there: one
// change.
template <class Map, class Key, class... Args>
std::pair<typename Map::iterator, bool> insertEntry(Map &map, Key &&key, Args &&...args) {
  StoreChange change;
  change.mapInsert(map, key);
  return map.try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
}

// Erases the entry at it, one change; its value goes afterwards. Returns the
// entry after it.
template <class Map>
typename Map::iterator eraseEntry(Map &map, typename Map::iterator it) {
  const auto next = std::next(it);
  typename Map::node_type gone;
  {
    StoreChange change;
    change.mapErase(map, it);
    gone = map.extract(it);
  }
  return next;
}

// A list change (push, pop, splice, erase) as one change.
template <class List, class Change>
void changeList(List &list, Change change) {
  StoreChange record;
  record.list(list);
  change(list);
}

// Room for one more element, the vector whole until it has it: elements are
// copied to a new buffer, never moved out of the old one, and the vector
// takes the new buffer in one change.
template <class Vector>
void roomForOne(Vector &vector, std::size_t atLeast = 1) {
  if (vector.size() < vector.capacity()) return;
  Vector grown(vector.get_allocator());
  grown.reserve(std::max(atLeast, vector.empty() ? std::size_t{1} : 2 * vector.size()));
  grown.insert(grown.end(), vector.begin(), vector.end());
  StoreChange change;
  change.vector(vector);
  vector.swap(grown);
}

// push_back without reallocation in place: the element, then the end.
template <class Vector, class T>
void appendElement(Vector &vector, T &&value) {
  roomForOne(vector);
  vector.push_back(std::forward<T>(value));
}

}  // namespace tarn
