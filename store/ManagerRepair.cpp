// Mending what a process that died inside a change left half done.
//
// The mend works on bytes nobody vouches for, as the checker does: nothing
// is followed before it is found inside the committed segment. What it can
// prove, it mends; whatever it leaves wrong, checkInvariants refuses after it.
//
// What a kill leaves behind, and what mends it:
// - Maps and lists are changed whole or not at all (store/StoreChange.h):
//   a map that is not sound is not mended, and the store is judged past
//   mending rather than lose a node that holds data.
// - A registration makes its map entries first and sets lastKind or
//   lastSubKind last: entries past those ids are a registration that never
//   finished, and are erased.
// - A series changes its held blocks and its list of recent ones in separate
//   steps: the list is made to name exactly the held blocks.
// - An attach or a release changes its process's attachments and `users` in
//   separate steps: `users` is counted again from the attachments.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "shm/ShmContext.h"
#include "store/Manager.h"
#include "store/SegmentWalk.h"
#include "store/StoreChange.h"

namespace tarn {
namespace {

using TreeBase = std::_Rb_tree_node_base;
using ListBase = std::__detail::_List_node_base;

// The node count beside a map's header node (libstdc++'s _Rb_tree_header).
std::size_t &nodeCount(const TreeBase *header) {
  return reinterpret_cast<std::_Rb_tree_header *>(const_cast<TreeBase *>(header))->_M_node_count;
}

// Whether the map's header, count, links and colours agree with the nodes
// reached.
template <class Map>
bool treeSound(const SegmentCheck &s, const Map &map) {
  using Node = std::_Rb_tree_node<typename Map::value_type>;
  const TreeBase *header = map.end()._M_node;
  const TreeBase *root = header->_M_parent;
  if (colourOf(header) != std::_S_red) return false;
  if (root == nullptr) return nodeCount(header) == 0 && header->_M_left == header;
  std::vector<const TreeBase *> stack{root};
  std::size_t count = 0;
  while (!stack.empty()) {
    const TreeBase *x = stack.back();
    stack.pop_back();
    if (!s.holds(x, sizeof(Node)) || ++count > nodeCount(header)) return false;
    for (const TreeBase *child : {x->_M_left, x->_M_right}) {
      if (child == nullptr) continue;
      if (!s.holds(child, sizeof(Node)) || child->_M_parent != x) return false;
      stack.push_back(child);
    }
  }
  const TreeBase *leftmost = root, *rightmost = root;
  while (leftmost->_M_left) leftmost = leftmost->_M_left;
  while (rightmost->_M_right) rightmost = rightmost->_M_right;
  return count == nodeCount(header) && root->_M_parent == header && header->_M_left == leftmost &&
         header->_M_right == rightmost && redBlackHeight(root) >= 0;
}

// Adds what to the list of what was mended, once.
void note(std::string &mended, const std::string &what) {
  if (mended.find(what) != std::string::npos) return;
  mended += (mended.empty() ? "" : ", ") + what;
}

// A map is never rebuilt: every change of one is undone whole when its
// process dies in it (store/StoreChange.h), so one that is not sound was
// damaged otherwise, and a rebuild from the nodes its root reaches could
// leave out a node that holds data.
template <class Map>
bool soundTree(const SegmentCheck &s, const Map &map) {
  return treeSound(s, map);
}

// The size beside a list's header node (libstdc++'s _List_node_header).
std::size_t &listSize(ListBase *header) {
  return reinterpret_cast<std::__detail::_List_node_header *>(header)->_M_size;
}

// Relinks a list from the nodes its forward links reach, back links and size
// included. False when its header lies outside the segment.
template <class List>
bool rebuildList(const SegmentCheck &s, List &list) {
  using Node = std::_List_node<typename List::value_type>;
  ListBase *header = list.end()._M_node;
  if (!s.holds(header, sizeof(std::__detail::_List_node_header))) return false;
  std::set<ListBase *> seen;
  ListBase *prev = header;
  const std::size_t most = s.most(sizeof(Node));
  for (ListBase *x = header->_M_next; x != header; x = x->_M_next) {
    if (!s.holds(x, sizeof(Node)) || !seen.insert(x).second || seen.size() > most) break;
    x->_M_prev = prev;
    prev->_M_next = x;
    prev = x;
  }
  prev->_M_next = header;
  header->_M_prev = prev;
  listSize(header) = seen.size();
  return true;
}

// A series' recent list names exactly its held blocks, each once, and the
// block used last is one of them.
bool mendSerie(const SegmentCheck &s, Serie &serie, std::string &mended) {
  if (!s.holds(&serie, sizeof(Serie)) || !soundTree(s, serie.blocks) ||
      !rebuildList(s, serie.recentBlocks))
    return false;
  bool changed = false;
  std::set<std::int64_t> listed;
  for (auto it = serie.recentBlocks.begin(); it != serie.recentBlocks.end();) {
    if (!serie.blocks.count(*it) || !listed.insert(it->value).second) {
      it = serie.recentBlocks.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (const auto &held : serie.blocks) {
    if (listed.count(held.first.value)) continue;
    serie.recentBlocks.push_back(held.first);
    changed = true;
  }
  // One that was written but not yet let go of when the kill came.
  while (serie.blocks.size() > Serie::kHeldBlocks) {
    const Time oldest = serie.recentBlocks.back();
    const auto held = serie.blocks.find(oldest);
    if (!s.holds(held->second.get(), sizeof(SerieBlock)) || markOf(held->second->changed) != 0)
      break;
    if (serie.lastBlock == held->second.get()) serie.lastBlock = nullptr;
    eraseEntry(serie.blocks, held);
    serie.recentBlocks.pop_back();
    changed = true;
  }
  if (serie.lastBlock != nullptr) {
    const auto last = serie.blocks.find(serie.lastStart);
    if (last == serie.blocks.end() || last->second.get() != serie.lastBlock) {
      serie.lastBlock = nullptr;
      changed = true;
    }
  }
  if (changed) note(mended, "a series' recent blocks");
  return true;
}

template <class Map, class Gone>
void eraseIf(Map &map, Gone gone, const char *what, std::string &mended) {
  bool erased = false;
  for (auto it = map.begin(); it != map.end();) {
    if (gone(*it)) {
      it = eraseEntry(map, it);
      erased = true;
    } else {
      ++it;
    }
  }
  if (erased) note(mended, what);
}

}  // namespace

std::string Manager::repair() {
  const SegmentCheck s(g_shmContext->getHeap());
  std::string mended;
  if (!s.holds(this, sizeof(Manager))) return mended;
  bool sound = soundTree(s, kindIds) && soundTree(s, subKindIds) && soundTree(s, subKindSeries) &&
               soundTree(s, kindSeries) && soundTree(s, subKindKinds) &&
               soundTree(s, kindSubSeries) && soundTree(s, pendingTimes) &&
               soundTree(s, attachments);
  for (auto &e : subKindIds) sound = sound && soundTree(s, e.second);
  if (!sound) return mended;

  // A registration that never finished: its entries, past the last ids issued.
  const auto newKind = [&](std::int32_t id) { return id > lastKind.id; };
  const auto newSubKind = [&](std::int32_t id) { return id > lastSubKind.id; };
  const char *unfinished = "a registration that never finished";
  eraseIf(
      kindIds, [&](const auto &e) { return e.second.id <= kKindIdBase || newKind(e.second.id); },
      unfinished, mended);
  eraseIf(
      kindSeries, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  eraseIf(
      subKindIds, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  eraseIf(
      kindSubSeries, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  eraseIf(
      pendingTimes, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  for (auto &e : subKindIds)
    eraseIf(
        e.second,
        [&](const auto &n) { return n.second.id <= kSubKindIdBase || newSubKind(n.second.id); },
        unfinished, mended);
  eraseIf(
      subKindSeries, [&](const auto &e) { return newSubKind(e.first.id); }, unfinished, mended);
  eraseIf(
      subKindKinds, [&](const auto &e) { return newSubKind(e.first.id); }, unfinished, mended);
  // The series such a registration appended to its kind's: the last ones,
  // which no sub-kind of the kind owns.
  for (auto &e : kindSubSeries) {
    SerieVector &listed = e.second;
    if (listed.size() > listed.capacity() ||
        !s.holds(listed.data(), listed.capacity() * sizeof(SeriePtr)))
      continue;
    std::set<const Serie *> owned;
    for (const auto &sub : subKindKinds) {
      if (sub.second != e.first) continue;
      const auto found = subKindSeries.find(sub.first);
      if (found != subKindSeries.end()) owned.insert(found->second.get());
    }
    bool popped = false;
    while (!listed.empty() && !owned.count(listed.back().get())) {
      listed.pop_back();
      popped = true;
    }
    if (popped) note(mended, unfinished);
  }

  // A release counts its process's attachment off before `users`.
  std::uint64_t attached = 0;
  for (const auto &e : attachments) attached += e.second;
  if (attached != users && attached <= UINT32_MAX) {
    users = static_cast<std::uint32_t>(attached);
    note(mended, "users recounted");
  }

  const auto mendAll = [&](auto &map) {
    for (auto &e : map)
      if (!mendSerie(s, *e.second, mended)) return false;
    return true;
  };
  if (!mendAll(kindSeries) || !mendAll(subKindSeries)) return mended;

  // The order of use, made again from when each series was last used: a
  // move in it is several steps.
  if (useOrderSound()) return mended;
  std::vector<Serie *> used;
  const auto collect = [&](auto &map) {
    for (auto &e : map) {
      Serie &serie = *e.second;
      serie.newerUse = serie.olderUse = nullptr;
      serie.inUseOrder = false;
      if (!serie.blocks.empty()) used.push_back(&serie);
    }
  };
  collect(kindSeries);
  collect(subKindSeries);
  std::sort(used.begin(), used.end(),
            [](const Serie *a, const Serie *b) { return a->lastUse > b->lastUse; });
  mostRecentUse = leastRecentUse = nullptr;
  for (Serie *serie : used) {
    serie->newerUse = leastRecentUse;
    if (leastRecentUse) leastRecentUse->olderUse = serie;
    if (!mostRecentUse) mostRecentUse = serie;
    leastRecentUse = serie;
    serie->inUseOrder = true;
  }
  note(mended, "the order of use");
  return mended;
}

}  // namespace tarn
