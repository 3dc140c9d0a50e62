// The store's invariants (listed beside the Manager in store/Manager.h), and
// the judgement of a Manager that processes which all went away left behind.
//
// The walk reads a segment that nobody vouches for, so it follows no pointer
// before checking that the bytes it leads to lie in the committed segment.
// It knows the node layouts of libstdc++'s map and list (the node bases
// _Rb_tree_node_base and _List_node_base, reached through the public _M_node
// of their iterators) and of Boost.Interprocess' shared_ptr (the object's and
// the count block's pointers): the segment is only ever used by programs
// built with them (see layoutStamp).

#include <algorithm>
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

// A map's nodes: every one in the segment, linked both ways, as many as its
// size says and no more than the segment holds, the leftmost and rightmost
// where the header says. Only then may its iterators be used.
template <class Map>
bool checkTree(SegmentCheck &c, const Map &map, const char *what) {
  using Base = std::_Rb_tree_node_base;
  using Node = std::_Rb_tree_node<typename Map::value_type>;
  const Base *header = map.end()._M_node;
  const std::size_t size = map.size();
  const Base *root = header->_M_parent;
  // libstdc++ tells the header from a node by its red colour.
  if (colourOf(header) != std::_S_red) return c.fail(std::string(what) + ": its header's colour");
  if (root == nullptr) {
    return size == 0 && header->_M_left == header && header->_M_right == header
               ? true
               : c.fail(std::string(what) + ": an empty tree with nodes");
  }
  std::vector<const Base *> stack{root};
  std::size_t count = 0;
  const Base *leftmost = root, *rightmost = root;
  while (!stack.empty()) {
    const Base *x = stack.back();
    stack.pop_back();
    if (!c.holds(x, sizeof(Node)))
      return c.fail(std::string(what) + ": a node outside the segment");
    if (++count > size) return c.fail(std::string(what) + ": more nodes than its size");
    if (!c.spend(sizeof(Node)))
      return c.fail(std::string(what) + ": more nodes than the segment holds");
    for (const Base *child : {x->_M_left, x->_M_right}) {
      if (child == nullptr) continue;
      if (!c.holds(child, sizeof(Node)) || child->_M_parent != x)
        return c.fail(std::string(what) + ": a broken link");
      stack.push_back(child);
    }
  }
  while (leftmost->_M_left) leftmost = leftmost->_M_left;
  while (rightmost->_M_right) rightmost = rightmost->_M_right;
  if (count != size || root->_M_parent != header || header->_M_left != leftmost ||
      header->_M_right != rightmost)
    return c.fail(std::string(what) + ": its header disagrees with its nodes");
  if (redBlackHeight(root) < 0) return c.fail(std::string(what) + ": its colours are wrong");
  // Keys in order, now that the iterators are safe. A node linked as both
  // children of one parent passes the links above; the in-order walk then
  // skips nodes.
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

template <class List>
bool checkList(SegmentCheck &c, const List &list, const char *what) {
  using Base = std::__detail::_List_node_base;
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

// Where the store keeps a series' block files: built as Manager::seriePath
// builds it, here in process memory.
std::string seriesFolder(const std::string &storePath, std::int32_t id) {
  if (storePath.empty()) return {};
  return (boost::filesystem::path(storePath) / "series" / std::to_string(id)).string();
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
    if (!readWholeFile((boost::filesystem::path(storePath) / "manager.ser").string(), bytes))
      return {};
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
  if (!useOrderSound()) return "the order of use is broken";
  return {};
}

// The store's series, each once, most recent first, and every series marked
// as in the order is. Only series the maps reach are followed.
bool Manager::useOrderSound() const {
  std::set<const Serie *> series;
  for (const auto &e : kindSeries) series.insert(e.second.get());
  for (const auto &e : subKindSeries) series.insert(e.second.get());
  std::size_t listed = 0;
  const Serie *newer = nullptr;
  for (const Serie *s = mostRecentUse; s != nullptr; newer = s, s = s->olderUse) {
    if (!series.count(s) || ++listed > series.size()) return false;
    if (markOf(s->inUseOrder) != 1 || s->newerUse != newer ||
        (newer && newer->lastUse < s->lastUse))
      return false;
  }
  if (leastRecentUse != newer) return false;
  for (const Serie *s : series) {
    const int inOrder = markOf(s->inUseOrder);
    if (inOrder < 0) return false;
    listed -= static_cast<std::size_t>(inOrder);
  }
  return listed == 0;
}

std::string Manager::judgeLeftOver(const void *root, const ShmHeap &heap,
                                   const std::string &storePath) {
  SegmentCheck c(&heap);
  if (!c.holds(root, sizeof(Manager))) return "its root object lies outside the segment";
  const Manager &m = *static_cast<const Manager *>(root);
  if (m.stamp != layoutStamp()) return "left by a build with another layout";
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

}  // namespace tarn

namespace tarn {

void Manager::writeSoundBlocks() {
  SegmentCheck c(g_shmContext != nullptr ? g_shmContext->getHeap() : nullptr);
  const char *opened = ShmContext::currentPath();
  if (!c.holds(this, sizeof(Manager)) || opened == nullptr) return;
  const auto writeAll = [&](auto &map, const char *what) {
    if (!checkTree(c, map, what)) return;
    for (auto &e : map) {
      // Only a series that is whole, and whose files lie where its id says in
      // the folder this process opened. Its handle here is all a write needs.
      std::set<const void *> objects;
      if (!checkShared(c, e.second, 1, what) ||
          !checkSerie(c, *e.second, delta, seriesFolder(opened, e.first.id), objects))
        continue;
      try {
        e.second->writeBlocks();
      } catch (const std::exception &error) {
        report(std::string("a block of a damaged store could not be saved: ") + error.what());
      }
    }
  };
  FolderSyncs blocks;
  writeAll(kindSeries, "kind series");
  writeAll(subKindSeries, "sub-kind series");
  try {
    blocks.sync();
  } catch (const std::exception &error) {
    report(std::string("a block of a damaged store could not be saved: ") + error.what());
  }
}

}  // namespace tarn
