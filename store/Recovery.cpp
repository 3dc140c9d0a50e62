// Recovery: the store's invariants (listed beside the Manager in
// store/Manager.h), the mending of what a process that died inside a change
// left, the judgement of a Manager that processes which all went away left
// behind, and the retirement of a store past mending (store/Recovery.h).
//
// The walk reads a segment that nobody vouches for, so it follows no pointer
// before checking that the bytes it leads to lie in the committed segment.
// It knows the node layouts of libstdc++'s map and list (the node bases
// _Rb_tree_node_base and _List_node_base, reached through the public _M_node
// of their iterators) and of Boost.Interprocess' shared_ptr (the object's and
// the count block's pointers): the segment is only ever used by programs
// built with them (see layoutStamp).

#include "store/Recovery.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/win.h"
#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "store/Archive.h"
#include "store/Manager.h"
#include "store/Report.h"
#include "store/SegmentWalk.h"
#include "store/StoreChange.h"
#include "store/StorePlace.h"

namespace tarn {
namespace {

bool checkString(SegmentCheck &c, const ShmString &s, const char *what) {
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const auto self = reinterpret_cast<std::uintptr_t>(&s);
  const bool inPlace = at >= self && at - self < sizeof s;
  if (s.size() > s.capacity() || s.size() >= c.room() || !c.holds(s.data(), s.size() + 1, 1))
    return c.fail(std::string(what) + ": text outside the segment");
  if (!inPlace && !c.spend(s.size() + 1))
    return c.fail(std::string(what) + ": more text than the segment holds");
  return true;
}

// Keys are compared only once their bytes are known to be there. A name
// came as a C string, and the file keeps it only up to a NUL.
bool checkKey(SegmentCheck &c, const ShmString &key, const char *what) {
  if (!checkString(c, key, what)) return false;
  return std::memchr(key.data(), '\0', key.size()) == nullptr
             ? true
             : c.fail(std::string(what) + ": a name with a NUL");
}
template <class Key>
bool checkKey(SegmentCheck &, const Key &, const char *) {
  return true;
}

using TreeBase = std::_Rb_tree_node_base;
using ListBase = std::__detail::_List_node_base;

// What the walk of a map's tree found wrong, if anything.
enum class TreeFault {
  kNone,
  kHeaderColour,
  kEmptyWithNodes,
  kNodeOutside,
  kTooManyNodes,
  kRefused,
  kBrokenLink,
  kHeader,
  kColours
};

// What the checker says of each, in the order of TreeFault.
const char *const kTreeFaults[] = {"",
                                   "its header's colour",
                                   "an empty tree with nodes",
                                   "a node outside the segment",
                                   "more nodes than its size",
                                   "more nodes than the segment holds",
                                   "a broken link",
                                   "its header disagrees with its nodes",
                                   "its colours are wrong"};

// The one walk of a map's tree, for the checker and the mender: every node in
// the segment, linked both ways, as many as the map's size says, the leftmost
// and rightmost where the header says, its colours sound. onNode is asked at
// each node reached and may refuse it. Only then may its iterators be used.
template <class Map, class OnNode>
TreeFault walkTree(const SegmentCheck &c, const Map &map, OnNode onNode) {
  using Node = std::_Rb_tree_node<typename Map::value_type>;
  const TreeBase *header = map.end()._M_node;
  const std::size_t size = map.size();
  const TreeBase *root = header->_M_parent;
  // libstdc++ tells the header from a node by its red colour.
  if (colourOf(header) != std::_S_red) return TreeFault::kHeaderColour;
  if (root == nullptr) {
    return size == 0 && header->_M_left == header && header->_M_right == header
               ? TreeFault::kNone
               : TreeFault::kEmptyWithNodes;
  }
  std::vector<const TreeBase *> stack{root};
  std::size_t count = 0;
  while (!stack.empty()) {
    const TreeBase *x = stack.back();
    stack.pop_back();
    if (!c.holds(x, sizeof(Node))) return TreeFault::kNodeOutside;
    if (++count > size) return TreeFault::kTooManyNodes;
    if (!onNode(sizeof(Node))) return TreeFault::kRefused;
    for (const TreeBase *child : {x->_M_left, x->_M_right}) {
      if (child == nullptr) continue;
      if (!c.holds(child, sizeof(Node)) || child->_M_parent != x) return TreeFault::kBrokenLink;
      stack.push_back(child);
    }
  }
  const TreeBase *leftmost = root, *rightmost = root;
  while (leftmost->_M_left) leftmost = leftmost->_M_left;
  while (rightmost->_M_right) rightmost = rightmost->_M_right;
  if (count != size || root->_M_parent != header || header->_M_left != leftmost ||
      header->_M_right != rightmost)
    return TreeFault::kHeader;
  return redBlackHeight(root) < 0 ? TreeFault::kColours : TreeFault::kNone;
}

// The walk, for the checker: every node is spent from the budget, the fault
// is said, and then the keys are checked in order.
template <class Map>
bool checkTree(SegmentCheck &c, const Map &map, const char *what) {
  const auto spend = [&c](std::size_t bytes) { return c.spend(bytes); };
  const TreeFault fault = walkTree(c, map, spend);
  if (fault != TreeFault::kNone)
    return c.fail(std::string(what) + ": " + kTreeFaults[static_cast<int>(fault)]);
  if (map.empty()) return true;
  // Keys in order, now that the iterators are safe. A node linked as both
  // children of one parent passes the links above; the in-order walk then
  // skips nodes.
  const std::size_t size = map.size();
  const auto comp = map.key_comp();
  const typename Map::key_type *previous = nullptr;
  std::size_t walked = 0;
  for (auto it = map.begin(); it != map.end() && walked <= size; ++it, ++walked) {
    if (!checkKey(c, it->first, what)) return false;
    if (previous && !comp(*previous, it->first))
      return c.fail(std::string(what) + ": keys out of order");
    previous = &it->first;
  }
  return walked == size ? true : c.fail(std::string(what) + ": a node linked twice");
}

// The walk, for the mender: whether the map's header, count, links and
// colours agree with the nodes reached. A map is never rebuilt: every change
// of one is undone whole when its process dies in it (store/StoreChange.h),
// so one that is not sound was damaged otherwise, and a rebuild from the
// nodes its root reaches could leave out a node that holds data.
template <class Map>
bool soundTree(const SegmentCheck &s, const Map &map) {
  return walkTree(s, map, [](std::size_t) { return true; }) == TreeFault::kNone;
}

template <class List>
bool checkList(SegmentCheck &c, const List &list, const char *what) {
  using Base = ListBase;
  using Node = std::_List_node<typename List::value_type>;
  const Base *header = list.end()._M_node;
  const std::size_t size = list.size();
  const Base *x = header->_M_next;
  std::size_t count = 0;
  const Base *prev = header;
  while (x != header) {
    if (!c.holds(x, sizeof(Node)) || x->_M_prev != prev || ++count > size || !c.spend(sizeof(Node)))
      return c.fail(std::string(what) + ": a broken list");
    prev = x;
    x = x->_M_next;
  }
  return count == size && header->_M_prev == prev ? true
                                                  : c.fail(std::string(what) + ": a broken list");
}

template <class T>
bool checkVector(SegmentCheck &c, const ShmVector<T> &v, const char *what) {
  if (v.capacity() == 0) return v.empty() ? true : c.fail(std::string(what) + ": a broken vector");
  if (v.size() > v.capacity() || v.capacity() > c.room() / sizeof(T) ||
      !c.holds(v.data(), v.capacity() * sizeof(T), alignof(T)))
    return c.fail(std::string(what) + ": a vector outside the segment");
  return true;
}

// The object and the count block of a segment shared pointer. The count
// block (Boost.Interprocess' sp_counted_impl_pd: the use and weak counts, then
// the pointer its deleter deletes) must own this very object, counted for at
// least the owners the segment holds: the last owner to go deletes what the
// block names. Nothing takes weak pointers, so the weak count is 1.
template <class T>
bool checkShared(SegmentCheck &c, const shmSharedPtr<T> &p, std::uint32_t owners,
                 const char *what) {
  using Block = shmCountBlock<T>;
  static_assert(sizeof(p) == 2 * sizeof(void *), "an object pointer and a count block pointer");
  static_assert(sizeof(Block) == 2 * sizeof(std::uint32_t) + sizeof(T *),
                "two counts and the owned pointer");
  const void *words[2];
  std::memcpy(words, static_cast<const void *>(&p), sizeof words);
  if (!c.holds(words[0], sizeof(T), alignof(T)) ||
      !c.holds(words[1], sizeof(Block), alignof(Block)))
    return c.fail(std::string(what) + ": an object outside the segment");
  std::uint32_t counts[2];
  const void *owned;
  std::memcpy(counts, words[1], sizeof counts);
  std::memcpy(&owned, static_cast<const char *>(words[1]) + sizeof counts, sizeof owned);
  if (owned != words[0]) return c.fail(std::string(what) + ": its count block owns another object");
  if (counts[0] < owners || counts[1] != 1)
    return c.fail(std::string(what) + ": its count block miscounts its owners");
  return true;
}

template <class T>
const void *countBlockOf(const shmSharedPtr<T> &p) {
  const void *words[2];
  std::memcpy(words, static_cast<const void *>(&p), sizeof words);
  return words[1];
}

// Each object, and each count block, belongs to one handle of its kind: two
// handles with one count block, each counted once, would free it twice.
template <class T>
bool ownedOnce(std::set<const void *> &objects, const shmSharedPtr<T> &p) {
  return objects.insert(p.get()).second && objects.insert(countBlockOf(p)).second;
}

// Where the store keeps a series' block files, in process memory.
std::string seriesFolder(const std::string &storePath, std::int32_t id) {
  return StorePlace::seriesFolder(boost::filesystem::path(storePath), id).string();
}

bool sameText(const ShmString &mine, const std::string &wanted) {
  return mine.size() == wanted.size() && std::memcmp(mine.data(), wanted.data(), mine.size()) == 0;
}

// 6., for one series: folder, the folder its id names in the store (a path
// steers every read and write of its blocks); objects, every series and block
// object and count block seen so far, each of which one handle owns.
bool checkSerie(SegmentCheck &c, const Serie &s, const Time &delta, const std::string &folder,
                std::set<const void *> &objects) {
  if (!checkString(c, s.path.native(), "series path")) return false;
  if (!sameText(s.path.native(), folder)) return c.fail("a series path other than its folder");
  std::int64_t span;
  if (s.delta.value != delta.value || __builtin_mul_overflow(delta.value, kBlockSlots, &span) ||
      s.span != span)
    return c.fail("a series whose delta is not the store's");
  if (!checkTree(c, s.blocks, "series blocks") || !checkList(c, s.recentBlocks, "recent blocks"))
    return false;
  if (s.blocks.size() != s.recentBlocks.size()) return c.fail("held and recent blocks differ");
  bool unwritten = false;
  bool lastFound = s.lastBlock == nullptr;
  for (const auto &held : s.blocks) {
    if (!checkShared(c, held.second, 1, "block")) return false;
    const SerieBlock &b = *held.second;
    if (!ownedOnce(objects, held.second)) return c.fail("a block held twice");
    if (!checkString(c, b.fileName.native(), "block file name") ||
        !checkVector(c, b.values, "block slots"))
      return false;
    if (b.values.size() < static_cast<std::size_t>(kBlockSlots)) return c.fail("a short block");
    if (held.first.value % span != 0 || held.first.value < 0 ||
        held.first.value > Serie::kLastBlockStart)
      return c.fail("a misplaced block");
    const std::string file =
        folder.empty()
            ? std::string()
            : (boost::filesystem::path(folder) / Serie::blockFileName(held.first)).string();
    if (!sameText(b.fileName.native(), file)) return c.fail("a block file name other than its own");
    const int changed = markOf(b.changed);
    if (changed < 0) return c.fail("a block marked neither changed nor unchanged");
    unwritten = unwritten || changed != 0;
    if (&b == s.lastBlock) lastFound = held.first.value == s.lastStart.value;
  }
  if (!lastFound) return c.fail("the last used block is not held");
  if (s.blocks.size() > Serie::kHeldBlocks && !unwritten)
    return c.fail("more blocks held than a series keeps");
  for (const Time &t : s.recentBlocks)
    if (!s.blocks.count(t)) return c.fail("a recent block that is not held");
  // A block remembered as having no file hides the file once it has one.
  std::set<std::int64_t> absent;
  for (const std::int64_t start : s.absentBlocks.starts) {
    if (start == AbsentBlocks::kFree) continue;
    if (s.path.empty() || start < 0 || start % span != 0 || start > Serie::kLastBlockStart ||
        !absent.insert(start).second || s.blocks.count(start))
      return c.fail("a block remembered as without file that is not one");
  }
  return true;
}

// Registrations never change once made, and the file holds those of the last
// save: bytes that changed a shift or a name in the segment show against it.
// A file that cannot be read leaves the segment the better copy.
std::string againstSavedStore(const Manager &m, const std::string &storePath) {
  if (storePath.empty()) return {};
  std::string bytes;
  try {
    if (!readWholeFile(StorePlace::storeFile(storePath).string(), bytes)) return {};
    return differsFromSaved(bytes.data(), bytes.size(), m);
  } catch (const std::exception &) {
    return {};
  }
}

}  // namespace

std::uint64_t Manager::layoutStamp() {
  // Changes with the layout of any type placed in the segment, with the
  // library versions that lay out its containers, and with the compiler.
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  mix(1);  // this scheme's own version
  for (std::size_t v :
       {sizeof(Manager), alignof(Manager), sizeof(Serie), sizeof(SerieBlock), sizeof(ShmString),
        sizeof(ShmPath), sizeof(KindIds), sizeof(SerieVector), sizeof(Serie::RecentList),
        sizeof(SeriePtr), sizeof(shmCountBlock<Serie>), sizeof(Attachments), sizeof(ProcessStamp),
        static_cast<std::size_t>(_GLIBCXX_RELEASE), static_cast<std::size_t>(BOOST_VERSION)})
    mix(v);
  for (const char *p = __VERSION__; *p; ++p) mix(static_cast<unsigned char>(*p));
  return h;
}

std::string Manager::checkInvariants() const {
  return checkInvariants(g_shmContext != nullptr ? g_shmContext->getHeap() : nullptr);
}

std::string Manager::checkInvariants(const ShmHeap *heap) const {
  // 0. Nothing is followed before what it leads to is found in the segment.
  SegmentCheck c(heap);
  if (!c.holds(this, sizeof(Manager))) return "the Manager lies outside the segment";
  if (stamp != layoutStamp()) return "left by a build with another layout";
  if (!checkString(c, path.native(), "store path")) return c.error;
  if (!checkTree(c, kindIds, "kind names") || !checkTree(c, subKindIds, "sub-kind names") ||
      !checkTree(c, subKindSeries, "sub-kind series") || !checkTree(c, kindSeries, "kind series") ||
      !checkTree(c, subKindKinds, "sub-kinds' kinds") ||
      !checkTree(c, kindSubSeries, "kinds' sub-kind series") ||
      !checkTree(c, pendingTimes, "pending times") || !checkTree(c, attachments, "attachments"))
    return c.error;

  // 1. Ids.
  if (lastKind.id < kKindIdBase || lastKind.id > kSubKindIdBase || lastSubKind.id < kSubKindIdBase)
    return "id counters out of range";
  std::set<std::int32_t> kinds;
  for (const auto &e : kindIds) {
    if (e.second.id <= kKindIdBase || e.second.id > lastKind.id) return "a kind id out of range";
    if (!kinds.insert(e.second.id).second) return "two names for one kind";
  }

  // 2. Kinds.
  if (kindSeries.size() != kinds.size() || subKindIds.size() != kinds.size())
    return "kind maps disagree";
  for (const auto &e : kindSeries)
    if (!kinds.count(e.first.id)) return "a series of an unknown kind";
  for (const auto &e : subKindIds)
    if (!kinds.count(e.first.id)) return "sub-kinds of an unknown kind";

  // 3. Sub-kinds.
  std::size_t subKinds = 0;
  for (const auto &e : subKindIds) {
    if (!checkTree(c, e.second, "sub-kind names")) return c.error;
    for (const auto &n : e.second) {
      const SubKind sub = n.second;
      if (sub.id <= kSubKindIdBase || sub.id > lastSubKind.id) return "a sub-kind id out of range";
      const auto owner = subKindKinds.find(sub);
      if (owner == subKindKinds.end() || owner->second != e.first || !subKindSeries.count(sub))
        return "sub-kind maps disagree";
      ++subKinds;
    }
  }
  if (subKindSeries.size() != subKinds || subKindKinds.size() != subKinds)
    return "sub-kind maps disagree";

  // 4. Sub-kind series of a kind (pointers compared only; 6 follows them).
  for (const auto &e : kindSubSeries) {
    if (!kinds.count(e.first.id)) return "sub series of an unknown kind";
    if (!checkVector(c, e.second, "sub series")) return c.error;
  }
  std::vector<std::int32_t> registered;
  for (const auto &e : subKindIds) {
    registered.clear();
    for (const auto &n : e.second) registered.push_back(n.second.id);
    std::sort(registered.begin(), registered.end());
    const auto listed = kindSubSeries.find(e.first);
    const std::size_t count = listed == kindSubSeries.end() ? 0 : listed->second.size();
    for (std::size_t i = 0; i < registered.size(); ++i) {
      const SeriePtr &own = subKindSeries.find(SubKind(registered[i]))->second;
      if (i < count && listed->second[i].get() == own.get()) {
        // Its second owner: the same count block, or one the other never
        // counted.
        if (countBlockOf(listed->second[i]) != countBlockOf(own))
          return "a kind's sub series with a count block of its own";
        continue;
      }
      bool found = false;
      for (std::size_t j = 0; j < count; ++j) found = found || listed->second[j].get() == own.get();
      return found ? "a kind's sub series out of registration order"
                   : "a sub-kind series missing from its kind";
    }
    if (count != registered.size()) return "a kind's sub series that is no sub-kind's";
  }

  // 5. Pending times.
  for (const auto &e : pendingTimes) {
    if (!kinds.count(e.first.id)) return "pending times of an unknown kind";
    if (!checkVector(c, e.second, "pending times")) return c.error;
  }

  // 6. Series.
  // A sub-kind's series is owned by its entry and by its kind's list (4.).
  std::set<const void *> objects;
  const std::string store = path.string();
  for (const auto &e : kindSeries) {
    if (!checkShared(c, e.second, 1, "kind series")) return c.error;
    if (!ownedOnce(objects, e.second)) return "two ids share a series";
    if (!checkSerie(c, *e.second, delta, seriesFolder(store, e.first.id), objects)) return c.error;
  }
  for (const auto &e : subKindSeries) {
    if (!checkShared(c, e.second, 2, "sub-kind series")) return c.error;
    if (!ownedOnce(objects, e.second)) return "two ids share a series";
    if (!checkSerie(c, *e.second, delta, seriesFolder(store, e.first.id), objects)) return c.error;
  }

  // 7. Attachments.
  std::uint64_t attached = 0;
  for (const auto &e : attachments) attached += e.second;
  if (attached != users) return "attachments and users differ";

  // 8. The order of use.
  if (!useOrderSound(*this)) return "the order of use is broken";
  return {};
}

// The store's series, each once, most recent first, and every series marked
// as in the order is. Only series the maps reach are followed.
bool useOrderSound(const Manager &m) {
  std::set<const Serie *> series;
  for (const auto &e : m.kindSeries) series.insert(e.second.get());
  for (const auto &e : m.subKindSeries) series.insert(e.second.get());
  std::size_t listed = 0;
  const Serie *newer = nullptr;
  for (const Serie *s = m.mostRecentUse; s != nullptr; newer = s, s = s->olderUse) {
    if (!series.count(s) || ++listed > series.size()) return false;
    if (markOf(s->inUseOrder) != 1 || s->newerUse != newer ||
        (newer && newer->lastUse < s->lastUse))
      return false;
  }
  if (m.leastRecentUse != newer) return false;
  for (const Serie *s : series) {
    const int inOrder = markOf(s->inUseOrder);
    if (inOrder < 0) return false;
    listed -= static_cast<std::size_t>(inOrder);
  }
  return listed == 0;
}

std::string judgeLeftOver(const void *root, const ShmHeap &heap, const StorePlace &place) {
  const std::string &storePath = place.folder();
  SegmentCheck c(&heap);
  if (!c.holds(root, sizeof(Manager))) return "its root object lies outside the segment";
  const Manager &m = *static_cast<const Manager *>(root);
  if (m.stamp != Manager::layoutStamp()) return "left by a build with another layout";
  // Retired, or a change in progress: judged by the attach that follows,
  // which finishes a retirement its retirer left undone.
  if (m.changing == 0) {
    const std::string why = m.checkInvariants(&heap);
    if (!why.empty()) return why;
  } else if (!checkString(c, m.path.native(), "store path")) {
    // Only the path is needed here.
    return c.error;
  }
  if (m.path.toBoost() != boost::filesystem::path(storePath))
    return "it holds another store's path";
  if (m.changing != 0) return {};
  const std::string why = againstSavedStore(m, storePath);
  if (!why.empty()) return why;
  // A block whose mark lost its changes would never be written: nothing in
  // the segment tells, so every held block is written again.
  const auto rewrite = [](const auto &series) {
    for (const auto &e : series)
      for (const auto &held : e.second->blocks) held.second->changed = true;
  };
  rewrite(m.kindSeries);
  rewrite(m.subKindSeries);
  // Nobody holds a left-over segment: each attachment it records is of a
  // process gone, also one that cannot be judged so (of another pid
  // namespace), which would keep the last release from ever saving.
  Manager &taken = const_cast<Manager &>(m);
  for (auto &e : taken.attachments) e.second = 0;
  taken.users = 0;
  return {};
}

void writeSoundBlocks(Manager &manager, const StorePlace &place) {
  SegmentCheck c(g_shmContext != nullptr ? g_shmContext->getHeap() : nullptr);
  // A store in memory only has nowhere to write.
  const std::string &opened = place.folder();
  if (!c.holds(&manager, sizeof(Manager)) || opened.empty()) return;
  const auto writeAll = [&](auto &map, const char *what) {
    if (!checkTree(c, map, what)) return;
    for (auto &e : map) {
      // Only a series that is whole, and whose files lie where its id says in
      // the folder this process opened. Its handle here is all a write needs.
      std::set<const void *> objects;
      if (!checkShared(c, e.second, 1, what) ||
          !checkSerie(c, *e.second, manager.delta, seriesFolder(opened, e.first.id), objects))
        continue;
      try {
        e.second->writeBlocks(place);
      } catch (const std::exception &error) {
        report(std::string("a block of a damaged store could not be saved: ") + error.what());
      }
    }
  };
  FolderSyncs blocks;
  writeAll(manager.kindSeries, "kind series");
  writeAll(manager.subKindSeries, "sub-kind series");
  try {
    blocks.sync();
  } catch (const std::exception &error) {
    report(std::string("a block of a damaged store could not be saved: ") + error.what());
  }
}

namespace {

// Adds what to the list of what was mended, once.
void note(std::string &mended, const std::string &what) {
  if (mended.find(what) != std::string::npos) return;
  mended += (mended.empty() ? "" : ", ") + what;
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

std::size_t unsavedSeriesFolders(const std::string &folder) {
  const boost::filesystem::path series = StorePlace::seriesFolders(folder);
  std::set<std::int32_t> saved;
  std::string bytes;
  try {
    if (readWholeFile(StorePlace::storeFile(folder).string(), bytes))
      saved = savedSeriesIds(bytes.data(), bytes.size());
  } catch (const std::exception &) {
    // Refused at the next open too: nothing of it is set aside then.
    return 0;
  }
  std::size_t count = 0;
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it(series, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    char *rest = nullptr;
    const long id = std::strtol(name.c_str(), &rest, 10);
    if (*rest != '\0' || !saved.count(static_cast<std::int32_t>(id))) ++count;
  }
  return count;
}

std::string repair(Manager &m) {
  const SegmentCheck s(g_shmContext->getHeap());
  std::string mended;
  if (!s.holds(&m, sizeof(Manager))) return mended;
  bool sound = soundTree(s, m.kindIds) && soundTree(s, m.subKindIds) &&
               soundTree(s, m.subKindSeries) && soundTree(s, m.kindSeries) &&
               soundTree(s, m.subKindKinds) && soundTree(s, m.kindSubSeries) &&
               soundTree(s, m.pendingTimes) && soundTree(s, m.attachments);
  for (auto &e : m.subKindIds) sound = sound && soundTree(s, e.second);
  if (!sound) return mended;

  // A registration that never finished: its entries, past the last ids issued.
  const auto newKind = [&](std::int32_t id) { return id > m.lastKind.id; };
  const auto newSubKind = [&](std::int32_t id) { return id > m.lastSubKind.id; };
  const char *unfinished = "a registration that never finished";
  eraseIf(
      m.kindIds, [&](const auto &e) { return e.second.id <= kKindIdBase || newKind(e.second.id); },
      unfinished, mended);
  eraseIf(
      m.kindSeries, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  eraseIf(
      m.subKindIds, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  eraseIf(
      m.kindSubSeries, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  eraseIf(
      m.pendingTimes, [&](const auto &e) { return newKind(e.first.id); }, unfinished, mended);
  for (auto &e : m.subKindIds)
    eraseIf(
        e.second,
        [&](const auto &n) { return n.second.id <= kSubKindIdBase || newSubKind(n.second.id); },
        unfinished, mended);
  eraseIf(
      m.subKindSeries, [&](const auto &e) { return newSubKind(e.first.id); }, unfinished, mended);
  eraseIf(
      m.subKindKinds, [&](const auto &e) { return newSubKind(e.first.id); }, unfinished, mended);
  // The series such a registration appended to its kind's: the last ones,
  // which no sub-kind of the kind owns.
  for (auto &e : m.kindSubSeries) {
    SerieVector &listed = e.second;
    if (listed.size() > listed.capacity() ||
        !s.holds(listed.data(), listed.capacity() * sizeof(SeriePtr)))
      continue;
    std::set<const Serie *> owned;
    for (const auto &sub : m.subKindKinds) {
      if (sub.second != e.first) continue;
      const auto found = m.subKindSeries.find(sub.first);
      if (found != m.subKindSeries.end()) owned.insert(found->second.get());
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
  for (const auto &e : m.attachments) attached += e.second;
  if (attached != m.users && attached <= UINT32_MAX) {
    m.users = static_cast<std::uint32_t>(attached);
    note(mended, "users recounted");
  }

  const auto mendAll = [&](auto &map) {
    for (auto &e : map)
      if (!mendSerie(s, *e.second, mended)) return false;
    return true;
  };
  if (!mendAll(m.kindSeries) || !mendAll(m.subKindSeries)) return mended;

  // The order of use, made again from when each series was last used: a
  // move in it is several steps.
  if (useOrderSound(m)) return mended;
  std::vector<Serie *> used;
  const auto collect = [&](auto &map) {
    for (auto &e : map) {
      Serie &serie = *e.second;
      serie.newerUse = serie.olderUse = nullptr;
      serie.inUseOrder = false;
      if (!serie.blocks.empty()) used.push_back(&serie);
    }
  };
  collect(m.kindSeries);
  collect(m.subKindSeries);
  std::sort(used.begin(), used.end(),
            [](const Serie *a, const Serie *b) { return a->lastUse > b->lastUse; });
  m.mostRecentUse = m.leastRecentUse = nullptr;
  for (Serie *serie : used) {
    serie->newerUse = m.leastRecentUse;
    if (m.leastRecentUse) m.leastRecentUse->olderUse = serie;
    if (!m.mostRecentUse) m.mostRecentUse = serie;
    m.leastRecentUse = serie;
    serie->inUseOrder = true;
  }
  note(mended, "the order of use");
  return mended;
}

namespace {

std::string retiredText(const StorePlace &place) {
  return "the store at \"" + place.spelling() +
         "\" was damaged by a process that ended inside a change and is closed; let go of "
         "every handle on it and open it again: it opens from its files";
}

// Refuses a call on a retired store, saying why once per process.
[[noreturn]] void refuseRetired(const StorePlace &place) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) report(retiredText(place));
  throw StoreRetired(retiredText(place));
}

// What a retired store keeps: the blocks of every series the checker vouches
// for and, where the Manager itself checks out (only the heap or a block is
// damaged), its registrations: "manager.ser" is then saved as any save does,
// read back first. Otherwise it stays as it was, and the series folders it
// does not name are set aside at the next open. Says what was kept.
std::string keepWhatChecksOut(Manager &manager, const StorePlace &place) {
  writeSoundBlocks(manager, place);
  const std::string kept = "the blocks that could be checked are saved";
  if (place.folder().empty()) return kept;
  std::string why;
  try {
    const ShmHeap *heap = g_shmContext->getHeap();
    why = manager.checkInvariants(heap->checkInvariants().empty() ? heap : nullptr);
    if (why.empty()) {
      if (manager.save(place)) return kept + ", and its registrations with them";
      why = manager.saveError();
    }
  } catch (const std::exception &e) {
    why = e.what();
  }
  const std::size_t aside = unsavedSeriesFolders(place.folder());
  std::string line = kept + "; its registrations are not (" + why + ")";
  if (aside > 0) {
    line += ": " + std::to_string(aside) + " series folder" + (aside == 1 ? "" : "s") +
            " it wrote since its last save go aside to \"" +
            (boost::filesystem::path(place.folder()) / StorePlace::kAsideFolder).string() +
            "\" when it opens again";
  }
  return line;
}

// Closes a store that cannot be mended for good: what checks out is written,
// and the store's names are let go of, so that whoever opens the path next
// gets a store loaded from its files while the processes that still hold this
// one are refused every call.
void retire(Manager &manager, const StorePlace &place, const std::string &why) {
  manager.changing = Manager::kRetired;
  const std::string kept = keepWhatChecksOut(manager, place);
  g_shmContext->forgetNames();
  report("a process ended inside a change of the store at \"" + place.spelling() +
         "\" and left it damaged (" + why + "); " + kept);
}

// A retired store whose names still lead to it: its retirer ended before it
// let go of them, and nobody has opened the path from its files since, so
// nothing newer can be in its folder. The retirement is finished here.
void finishRetirement(Manager &manager, const StorePlace &place) {
  // Gone: the path may have a new store already, which the names its
  // retirer left standing now serve too.
  if (!g_shmContext->segmentNameHeld()) return;
  const std::string kept = keepWhatChecksOut(manager, place);
  g_shmContext->forgetNames();
  report("the process that closed the store at \"" + place.spelling() +
         "\" as damaged ended before it was done; " + kept);
}

}  // namespace

// Judges the change a process that died left half done, before anyone goes
// on: a sound or mended store goes on, any other is retired.
void judgeDeadChange(Manager &manager, const StorePlace &place) {
  // A record that was not applied leaves whatever the dead holder changed:
  // judged as a change, wherever it died.
  const std::string damagedRecord = g_shmContext->takeRecordDamage();
  if (manager.changing == 0 && damagedRecord.empty()) return;
  if (manager.changing == Manager::kRetired) {
    finishRetirement(manager, place);
    refuseRetired(place);
  }
  std::string why = g_shmContext->getHeap()->checkInvariants();
  std::string mended;
  if (why.empty()) {
    try {
      mended = repair(manager);
      why = manager.checkInvariants();
    } catch (const std::exception &e) {
      why = e.what();
    }
  }
  if (!why.empty()) {
    retire(manager, place, why);
    refuseRetired(place);
  }
  manager.changing = 0;
  report("a process ended inside a change of the store at \"" + place.spelling() + "\"; " +
         (mended.empty() ? std::string("the store was checked and is sound")
                         : "the store was mended (" + mended + ")"));
}

}  // namespace tarn
