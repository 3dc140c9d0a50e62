// Attaching within one process, registrations, writes, reads and their errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shm/ShmHeap.h"
#include "store/StorePlace.h"
#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::fileExists;
using attachtest::filesBelow;
using attachtest::memoryStoreName;
using attachtest::sameBits;
using attachtest::StorePath;
using attachtest::usersOf;
using test::TempFolder;

// The marker a read leaves where no value is stored; tests compare against it, by bits or with ==,
// to tell a folded step from an empty one.
const double kEmpty = EMPTY_VALUE;

// What the operations may change, to show that a failed one changed nothing.
struct StoreState {
  // Copies every id out of the shared-memory maps into ordinary containers, so two snapshots can
  // be compared with == however the segment changes in between.
  std::int32_t lastKind = 0, lastSubKind = 0;
  std::map<std::string, std::int32_t> kinds;
  std::map<std::pair<std::int32_t, std::string>, std::int32_t> subKinds;
  std::set<std::int32_t> kindSeries, subKindSeries;
  std::map<std::int32_t, std::int32_t> subKindKinds;
  // Raw pointers keep the identity of each series, not its contents, so replacing or reordering a
  // series handle shows up as a difference.
  std::map<std::int32_t, std::vector<const Serie *>> kindSubSeries;
  // Pending times are kept in the manager's list order, so the same times in another order compare
  // unequal.
  std::map<std::int32_t, std::vector<std::int64_t>> pending;

  bool operator==(const StoreState &o) const {
    return lastKind == o.lastKind && lastSubKind == o.lastSubKind && kinds == o.kinds &&
           subKinds == o.subKinds && kindSeries == o.kindSeries &&
           subKindSeries == o.subKindSeries && subKindKinds == o.subKindKinds &&
           kindSubSeries == o.kindSubSeries && pending == o.pending;
  }
};

// The lock is taken because the maps live in the shared segment, where another attachment of the
// store can change them during the copy.
StoreState stateOf(Manager &m) {
  ShmLock lock;
  StoreState s;
  s.lastKind = m.lastKind.id;
  s.lastSubKind = m.lastSubKind.id;
  // Names are rebuilt from data() and size(), so the copy keeps the name's full length without
  // relying on a terminating zero.
  for (const auto &k : m.kindIds)
    s.kinds[std::string(k.first.data(), k.first.size())] = k.second.id;
  for (const auto &k : m.subKindIds) {
    for (const auto &n : k.second) {
      s.subKinds[{k.first.id, std::string(n.first.data(), n.first.size())}] = n.second.id;
    }
  }
  for (const auto &k : m.kindSeries) s.kindSeries.insert(k.first.id);
  for (const auto &k : m.subKindSeries) s.subKindSeries.insert(k.first.id);
  for (const auto &k : m.subKindKinds) s.subKindKinds[k.first.id] = k.second.id;
  for (const auto &k : m.kindSubSeries) {
    for (const auto &p : k.second) s.kindSubSeries[k.first.id].push_back(p.get());
  }
  for (const auto &k : m.pendingTimes) {
    for (const Time &t : k.second) s.pending[k.first.id].push_back(t.value);
  }
  return s;
}

// The rules that tie the seven maps together; empty when they all hold.
std::string inconsistency(Manager &m) {
  // This checks the links with its own code, apart from Manager::checkInvariants, and returns the
  // text of the first rule that fails.
  ShmLock lock;
  // Every kind must have exactly one entry in kindIds, kindSeries and subKindIds. Equal sizes,
  // together with the lookup below, rule out an id present in only some of them.
  if (m.kindIds.size() != m.kindSeries.size() || m.kindIds.size() != m.subKindIds.size())
    return "kind maps differ in size";
  for (const auto &k : m.kindIds) {
    if (!m.kindSeries.count(k.second) || !m.subKindIds.count(k.second))
      return "kind without series or sub-kind map";
  }
  std::size_t names = 0;
  // Walks each name under each kind. The sub-kind's id needs a non-null series and an owner equal
  // to the kind it is listed under, and that series must appear exactly once in the kind's
  // kindSubSeries list.
  for (const auto &k : m.subKindIds) {
    for (const auto &n : k.second) {
      ++names;
      const auto series = m.subKindSeries.find(n.second);
      const auto owner = m.subKindKinds.find(n.second);
      if (series == m.subKindSeries.end() || !series->second.get())
        return "sub-kind without series";
      if (owner == m.subKindKinds.end() || owner->second != k.first) return "sub-kind without kind";
      const auto list = m.kindSubSeries.find(k.first);
      if (list == m.kindSubSeries.end() ||
          std::count_if(list->second.begin(), list->second.end(),
                        [&](const SeriePtr &p) { return p.get() == series->second.get(); }) != 1)
        return "sub-kind series not once among its kind's";
    }
  }
  // names counts every sub-kind entry under every kind. Equal sizes mean subKindSeries and
  // subKindKinds hold no id that has no name.
  if (names != m.subKindSeries.size() || names != m.subKindKinds.size())
    return "sub-kind maps differ in size";
  // Each listed series was found exactly once above, so a total above names means extra entries.
  // For example, a kind with two sub-kinds whose list holds three series fails here.
  std::size_t listed = 0;
  for (const auto &k : m.kindSubSeries) listed += k.second.size();
  if (listed != names) return "kind sub-series list extra series";
  return "";
}

// The checker runs under the lock for the same reason as stateOf. An empty answer means every rule
// holds.
std::string invariantsOf(Manager &m) {
  ShmLock lock;
  return m.checkInvariants();
}

using attachtest::errorText;

// A memory-only store of its own for each test, delta 60.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : store(memoryStoreName("mgr")) {}
  // Delta 60 is the step size that every read in these tests uses.
  void SetUp() override { manager = Manager::getInstance(store.c_str(), 60); }
  // Invariants are checked while the store is still attached. Resetting the test's only handle
  // must then end the context, so any copy of the handle kept elsewhere would make the last
  // expectation fail.
  void TearDown() override {
    if (manager) {
      EXPECT_EQ(invariantsOf(*manager), "");
    }
    manager.reset();
    EXPECT_EQ(g_shmContext, nullptr) << "the last release ends the context";
  }
  // Series handles are taken under the lock, since the series maps live in the shared segment.
  SeriePtr kindSerie(Kind k) {
    ShmLock lock;
    return manager->kindSeries[k];
  }
  SeriePtr subKindSerie(SubKind s) {
    ShmLock lock;
    return manager->subKindSeries[s];
  }

  StorePath store;
  ManagerPtr manager;
};

// Kind ids start at 257 and sub-kind ids at 32769, with one counter for sub-kinds across all
// kinds. Registering a known name returns its old id. Names are case sensitive ("eurusd" gets 259,
// "Close" gets 32772). A sub-kind may bear its kind's name (32771).
TEST_F(ManagerTest, IdsFollowTheRegistrations) {
  Manager &m = *manager;
  struct Step {
    const char *kind;     // kind name, or the kind of a sub-kind step by index
    const char *subKind;  // null for a kind
    std::int64_t shift;
    std::int32_t id;
  };
  const Step steps[] = {
      {"EURUSD", nullptr, 0, 257},    {"GBPUSD", nullptr, 0, 258},   {"EURUSD", nullptr, 3600, 257},
      {"EURUSD", "close", 0, 32769},  {"GBPUSD", "close", 0, 32770}, {"EURUSD", "close", 60, 32769},
      {"EURUSD", "EURUSD", 0, 32771}, {"eurusd", nullptr, 0, 259},   {"GBPUSD", "Close", 0, 32772},
  };
  // Sub-kind steps look their kind up with at(), so each sub-kind step must come after its kind's
  // step.
  std::map<std::string, Kind> kinds;
  for (const Step &step : steps) {
    if (!step.subKind) {
      const Kind k = m.registerKind(step.kind, step.shift);
      EXPECT_EQ(k.id, step.id) << step.kind;
      kinds[step.kind] = k;
    } else {
      EXPECT_EQ(m.registerSubKind(kinds.at(step.kind), step.subKind, step.shift).id, step.id)
          << step.kind << "/" << step.subKind;
    }
  }
  // The repeat registration with shift 3600 returned 257 without touching the shift.
  EXPECT_EQ(kindSerie(Kind(257))->shift.value, 0) << "the first registration's shift stays";
  EXPECT_EQ(subKindSerie(SubKind(32769))->shift.value, 0);
  EXPECT_EQ(inconsistency(m), "");
  ShmLock lock;
  EXPECT_EQ(m.subKindKinds[SubKind(32771)].id, 257);
  // EURUSD's list holds "close" and "EURUSD" only. The second "close" registration, with shift 60,
  // added no entry.
  const SerieVector &eur = m.kindSubSeries[Kind(257)];
  ASSERT_EQ(eur.size(), 2u);
  EXPECT_EQ(eur[0].get(), m.subKindSeries[SubKind(32769)].get()) << "one series, two handles";
  EXPECT_EQ(eur[1].get(), m.subKindSeries[SubKind(32771)].get()) << "registration order";
  EXPECT_EQ(m.kindSeries[Kind(257)]->delta.value, 60);
  // "eurusd" never got a sub-kind, so it has no list at all.
  EXPECT_EQ(m.kindSubSeries.count(Kind(259)), 0u) << "a kind gets its list with its first sub-kind";
}

TEST_F(ManagerTest, ErrorsComeBeforeAnyChange) {
  Manager &m = *manager;
  const Kind k = m.registerKind("K", 0);
  const SubKind s = m.registerSubKind(k, "S", 0);
  m.setTimedValueSubKind(s, 6000, 1.5);  // one time pending: no read below may fold it
  double out[4];
  struct Case {
    const char *what;
    std::function<void()> call;
    std::string text;
  };
  // Where two faults meet, the cases fix which one is reported. A step of 0 or below wins over an
  // unknown id. A non-finite value written to the kind at the pending time fails before the fold
  // that the write would otherwise run, and the state check covers pending times too.
  const std::vector<Case> cases = {
      {"sub-kind under an unknown kind", [&] { m.registerSubKind(Kind(999), "x", 0); },
       "wrong kind"},
      {"sub-kind under a sub-kind", [&] { m.registerSubKind(Kind(s.id), "x", 0); }, "wrong kind"},
      {"kind write to a sub-kind id", [&] { m.setTimedValueKind(Kind(s.id), 60, 1); },
       "wrong kind"},
      {"kind write to an unknown id", [&] { m.setTimedValueKind(Kind(258), 60, 1); }, "wrong kind"},
      {"sub-kind write to a kind id", [&] { m.setTimedValueSubKind(SubKind(k.id), 60, 1); },
       "wrong sub kind"},
      {"kind read of an unknown id", [&] { m.getTimedValuesKind(Kind(999), 0, 60, 4, out); },
       "wrong kind or subKind"},
      {"sub-kind read of a kind id", [&] { m.getTimedValuesSubKind(SubKind(k.id), 0, 60, 4, out); },
       "wrong kind or subKind"},
      {"kind read with step 0", [&] { m.getTimedValuesKind(k, 0, 0, 4, out); },
       "delta must be > 0 (whole seconds)"},
      {"kind read with a negative step of an unknown id",
       [&] { m.getTimedValuesKind(Kind(999), 0, -60, 4, out); },
       "delta must be > 0 (whole seconds)"},
      {"sub-kind read with step 0 of an unknown id",
       [&] { m.getTimedValuesSubKind(SubKind(1), 0, 0, 4, out); },
       "delta must be > 0 (whole seconds)"},
      // Before the fold a kind write runs, at the pending time too.
      {"NaN written to a kind", [&] { m.setTimedValueKind(k, 6000, std::nan("")); },
       "value must be a finite number"},
      {"-inf written to a kind", [&] { m.setTimedValueKind(k, 60, -HUGE_VAL); },
       "value must be a finite number"},
      {"NaN written to a sub-kind", [&] { m.setTimedValueSubKind(s, 60, std::nan("")); },
       "value must be a finite number"},
      {"inf written over a value", [&] { m.setTimedValueSubKind(s, 6000, HUGE_VAL); },
       "value must be a finite number"},
      {"null kind name", [&] { m.registerKind(nullptr, 0); }, "kind name is null"},
      {"null sub-kind name", [&] { m.registerSubKind(k, nullptr, 0); }, "sub kind name is null"},
      {"null array", [&] { m.getTimedValuesKind(k, 0, 60, 4, nullptr); },
       "no array for the values"},
  };
  // Every case is compared with this one snapshot, so a change by any case also fails every later
  // one.
  const StoreState before = stateOf(m);
  for (const Case &c : cases) {
    EXPECT_EQ(errorText(c.call), c.text) << c.what;
    EXPECT_TRUE(stateOf(m) == before) << c.what << " changed the store";
  }
  // After all the failed calls, the next ids follow directly on 32769 and 257.
  EXPECT_EQ(m.registerSubKind(k, "T", 0).id, 32770) << "no failed call used up an id";
  EXPECT_EQ(m.registerKind("L", 0).id, 258);
}

// Kind ids end at 32768. Once that id is issued, a new name is refused, but a known name is still
// looked up and answered.
TEST_F(ManagerTest, KindIdsStopBeforeTheSubKindRange) {
  Manager &m = *manager;
  const Kind first = m.registerKind("first", 0);
  {
    ShmLock lock;
    // Setting the counter directly under the lock skips the tens of thousands of registrations
    // otherwise needed to reach the limit.
    m.lastKind = Kind(32767);
  }
  EXPECT_EQ(m.registerKind("last", 0).id, 32768);
  const StoreState before = stateOf(m);
  EXPECT_EQ(errorText([&] { m.registerKind("one too many", 0); }), "too many kinds");
  EXPECT_TRUE(stateOf(m) == before);
  EXPECT_EQ(m.registerKind("first", 0).id, first.id) << "known names still answer";
}

// A sub-kind write queues its time on the kind's pending list. Only a kind read or a kind write
// folds that list into the kind series.
TEST_F(ManagerTest, ReadsFoldKindsOnlyAndWritesToAKindFoldFirst) {
  Manager &m = *manager;
  const Kind k = m.registerKind("K", 0);
  const SubKind s = m.registerSubKind(k, "S", 0);
  m.setTimedValueSubKind(s, 6000, 8.0);
  double v = 0;
  m.getTimedValuesSubKind(s, 6000, 60, 1, &v);
  EXPECT_EQ(stateOf(m).pending.count(k.id), 1u) << "a sub-kind read folds nothing";
  // A read of 0 values returns 0 yet still runs the fold.
  EXPECT_EQ(m.getTimedValuesKind(k, 6000, 60, 0, &v), 0);
  EXPECT_EQ(stateOf(m).pending.count(k.id), 0u) << "a kind read of 0 values still folds";

  m.setTimedValueSubKind(s, 6060, 9.0);
  // The kind write folds the pending 6060 first, so its own 42.0 then replaces what the fold put
  // there.
  m.setTimedValueKind(k, 6060, 42.0);
  EXPECT_EQ(stateOf(m).pending.count(k.id), 0u);
  double kind[2];
  EXPECT_EQ(m.getTimedValuesKind(k, 6000, 60, 2, kind), 2);
  // With one sub-kind, the fold at 6000 gives that sub-kind's 8.0.
  EXPECT_EQ(kind[0], 8.0);
  EXPECT_EQ(kind[1], 42.0) << "the fold ran before the kind's own value was written";
}

// The offset (i*7)%16 runs through 0..15 for i from 0 to 15, then repeats for i from 16 to 31,
// since 7*16 is a multiple of 16. Each of the 16 times is thus written twice by the same sub-kind,
// and all 32 stay pending as separate entries.
TEST_F(ManagerTest, TheThirtyThirdPendingTimeFolds) {
  Manager &m = *manager;
  const Kind k = m.registerKind("K", 0);
  const SubKind a = m.registerSubKind(k, "A", 0);
  const SubKind b = m.registerSubKind(k, "B", 0);
  // Times arrive out of order and twice: 32 writes over both sub-kinds.
  for (int i = 0; i < 32; ++i) {
    m.setTimedValueSubKind(i % 2 ? a : b, 6000 + 60 * ((i * 7) % 16), 10.0 + i);
  }
  EXPECT_EQ(stateOf(m).pending[k.id].size(), 32u);
  {
    ShmLock lock;
    // No fold has run yet, so the kind series holds no block.
    EXPECT_TRUE(m.kindSeries[k]->blocks.empty()) << "nothing folded yet";
  }
  // 6960 is a new time. Pushing a 33rd entry triggers the fold, and the list is emptied.
  m.setTimedValueSubKind(a, 6000 + 60 * 16, 99.0);
  EXPECT_EQ(stateOf(m).pending.count(k.id), 0u);
  double v;
  {
    ShmLock lock;
    // The series is read directly with StorePlace::openedOrNone(), so the manager's fold cannot
    // run now and hide whether the earlier fold included 6960.
    m.kindSeries[k]->getValues(StorePlace::openedOrNone(), 6000 + 60 * 16, 60, 1,
                               &v);  // no fold on this path
  }
  EXPECT_FALSE(sameBits(v, kEmpty)) << "the 33rd value took part in the fold it set off";
}

TEST_F(ManagerTest, SeriesFolders) {
  ShmLock lock;
  // A memory-only store gives an empty series path.
  EXPECT_TRUE(manager->seriePath(257).empty()) << "a memory-only store has no folders";
}

// Registrations with the segment heap exhausted at every point in turn: each
// one either completes or leaves the maps consistent and the heap as it was.
TEST_F(ManagerTest, RegistrationsFailingPartWayLeaveTheMapsConsistent) {
  Manager &m = *manager;
  const Kind k = m.registerKind("K", 0);
  ShmHeap &heap = *g_shmContext->getHeap();
  std::vector<void *> filler;
  // exhaust fills the heap with blocks that halve from 1 MiB down to 1 byte, then frees a hole
  // taken first, leaving about gap bytes free. Stepping gap from 0 to 4096 by 8 makes the
  // registration run out of memory at successive points.
  auto exhaust = [&](int gap) {
    void *hole = gap > 0 ? ShmContext::allocate(gap) : nullptr;
    for (int size = 1 << 20; size >= 1; size /= 2) {
      while (void *p = ShmContext::allocate(size)) filler.push_back(p);
    }
    if (hole) ShmContext::deallocate(hole);
  };
  auto refill = [&] {
    for (void *p : filler) ShmContext::deallocate(p);
    filler.clear();
  };
  // Names long enough to need heap memory of their own.
  const char *const subName = "a sub-kind name longer than any short string";
  const char *const kindName = "a kind name longer than any short string too";
  for (int which = 0; which < 2; ++which) {
    bool done = false;
    for (int gap = 0; gap <= 4096 && !done; gap += 8) {
      // Free bytes are read before filling and compared after refill has returned every filler
      // block. The two are equal only if a failed registration freed all it took.
      const std::int32_t freeBefore = heap.getHeader()->freeBytes;
      const StoreState before = stateOf(m);
      {
        // The heap is filled and emptied while holding ShmLock.
        ShmLock lock;
        exhaust(gap);
      }
      try {
        if (which == 0) {
          m.registerSubKind(k, subName, 0);
        } else {
          m.registerKind(kindName, 0);
        }
        done = true;
      } catch (const std::bad_alloc &) {
      }
      {
        ShmLock lock;
        refill();
        // The heap's own bookkeeping must survive every failed registration.
        ASSERT_EQ(heap.checkInvariants(), "");
      }
      ASSERT_EQ(inconsistency(m), "") << "gap " << gap;
      if (!done) {
        StoreState after = stateOf(m);
        // Only the counters are excused: a failure may use up an id.
        after.lastKind = before.lastKind;  // an id may be used up
        after.lastSubKind = before.lastSubKind;
        ASSERT_TRUE(after == before) << "gap " << gap;
        ASSERT_EQ(heap.getHeader()->freeBytes, freeBefore) << "gap " << gap << " kept memory";
      }
    }
    // The gap grows until the registration fits. Failing to reach success by 4096 bytes is an
    // error.
    EXPECT_TRUE(done) << "registration " << which << " never got through";
  }
  const StoreState s = stateOf(m);
  // Both long names ended up registered exactly once.
  EXPECT_EQ(s.subKinds.count({k.id, subName}), 1u);
  EXPECT_EQ(s.kinds.count(kindName), 1u);
}

// Each numbered rule of the store, broken one way at a time and mended again:
// the checker names the first rule broken, and only that one.
TEST_F(ManagerTest, EveryRuleOfTheStoreIsChecked) {
  Manager &m = *manager;
  const Kind k = m.registerKind("K", 0);
  const Kind l = m.registerKind("L", 0);
  const SubKind a = m.registerSubKind(k, "A", 0);
  const SubKind b = m.registerSubKind(k, "B", 0);
  // The writes at 6000 give the kind series a held block, which the block damages below need.
  m.setTimedValueSubKind(a, 6000, 1.0);
  m.setTimedValueKind(k, 6000, 2.0);
  ShmLock lock;
  ASSERT_EQ(m.checkInvariants(), "");

  // A reference to the kind's series, used by the block and delta damages.
  Serie &kindSerie = *m.kindSeries[k];
  // saved keeps a removed or replaced series alive between a damage and its mend, so the mend can
  // put back the same pointer.
  SeriePtr saved;
  struct Damage {
    const char *rule;
    std::function<void()> apply, mend;
    const char *found;
  };
  // Damages are applied one at a time and each is mended before the next. The expected text is
  // therefore that of this damage alone.
  const Damage damages[] = {
      {"1. the kind counter past the sub-kind base", [&] { m.lastKind = Kind(kSubKindIdBase + 1); },
       [&] { m.lastKind = l; }, "id counters out of range"},
      {"1. a kind above the last issued", [&] { m.kindIds[ShmString("L")] = Kind(l.id + 1); },
       [&] { m.kindIds[ShmString("L")] = l; }, "a kind id out of range"},
      {"1. two names for one kind", [&] { m.kindIds[ShmString("K2")] = k; },
       [&] { m.kindIds.erase(ShmString("K2")); }, "two names for one kind"},
      {"2. a kind without its series",
       [&] {
         // The handle is taken before the erase, so removing the map entry leaves the series in
         // existence for the mend.
         saved = m.kindSeries[l];
         m.kindSeries.erase(l);
       },
       [&] { m.kindSeries[l] = saved; }, "kind maps disagree"},
      {"3. a sub-kind under another kind", [&] { m.subKindKinds[b] = l; },
       [&] { m.subKindKinds[b] = k; }, "sub-kind maps disagree"},
      {"4. sub-kind series out of registration order",
       [&] { std::swap(m.kindSubSeries[k][0], m.kindSubSeries[k][1]); },
       [&] { std::swap(m.kindSubSeries[k][0], m.kindSubSeries[k][1]); },
       "a kind's sub series out of registration order"},
      {"4. a sub-kind series missing from its kind",
       [&] {
         // The last entry is k's second sub-kind series, b's, so the mend appends it back in
         // registration order.
         saved = m.kindSubSeries[k].back();
         m.kindSubSeries[k].pop_back();
       },
       [&] { m.kindSubSeries[k].push_back(saved); }, "a sub-kind series missing from its kind"},
      {"4. a series among a kind's that is none of its sub-kinds'",
       [&] { m.kindSubSeries[l].push_back(m.subKindSeries[a]); }, [&] { m.kindSubSeries.erase(l); },
       "a kind's sub series that is no sub-kind's"},
      {"5. pending times of an unknown kind", [&] { m.pendingTimes[Kind(999)].push_back(60); },
       [&] { m.pendingTimes.erase(Kind(999)); }, "pending times of an unknown kind"},
      {"6. two kinds sharing a series",
       [&] {
         // After this, l's and k's entries point to one series. saved keeps l's own series for the
         // mend.
         saved = m.kindSeries[l];
         m.kindSeries[l] = m.kindSeries[k];
       },
       [&] { m.kindSeries[l] = saved; }, "two ids share a series"},
      {"6. a series of another delta", [&] { kindSerie.delta = Time(30); },
       [&] { kindSerie.delta = Time(60); }, "a series whose delta is not the store's"},
      {"6. a held block missing from the recency list", [&] { kindSerie.recentBlocks.pop_back(); },
       [&] { kindSerie.recentBlocks.push_back(kindSerie.blocks.begin()->first); },
       "held and recent blocks differ"},
      {"6. the last used block not held", [&] { kindSerie.lastStart = Time(kindSerie.span); },
       [&] { kindSerie.lastStart = kindSerie.blocks.begin()->first; },
       "the last used block is not held"},
  };
  for (const Damage &d : damages) {
    d.apply();
    EXPECT_EQ(m.checkInvariants(), d.found) << d.rule;
    d.mend();
    ASSERT_EQ(m.checkInvariants(), "") << d.rule << ": not mended";
  }
  // Drops the last series handle kept by a damage while the lock is still held.
  saved = SeriePtr();
}

TEST(ManagerAttach, DeltaMustBePositive) {
  StorePath store(memoryStoreName("delta"));
  // Zero, a negative value and the most negative int64 are all refused, and each refusal leaves no
  // context behind.
  for (std::int64_t delta : {0LL, -60LL, static_cast<long long>(INT64_MIN)}) {
    EXPECT_EQ(errorText([&] { Manager::getInstance(store.c_str(), delta); }),
              "delta must be > 0 (whole seconds)");
    EXPECT_EQ(g_shmContext, nullptr) << "no context for a refused delta";
  }
}

TEST(ManagerAttach, TwoAttachmentsOfOneProcessCountTwice) {
  TempFolder dir;
  StorePath store(dir / "store");
  ManagerPtr first = Manager::getInstance(store.c_str(), 60);
  // A second getInstance in one process returns the same manager and counts as a second user.
  ManagerPtr second = Manager::getInstance(store.c_str(), 60);
  ASSERT_EQ(first.get(), second.get());
  EXPECT_EQ(usersOf(first), 2u);
  {
    // Copying a ManagerPtr does not attach again. Only getInstance adds a user.
    ManagerPtr copy = first;
    EXPECT_EQ(usersOf(copy), 2u) << "a copy is no attachment";
  }
  EXPECT_EQ(usersOf(first), 2u);
  first->registerKind("K", 0);
  first.reset();
  EXPECT_EQ(usersOf(second), 1u);
  // manager.ser is written only when the last attachment is released.
  EXPECT_FALSE(fileExists(dir / "store/manager.ser")) << "an attachment still holds the store";
  second.reset();
  EXPECT_TRUE(fileExists(dir / "store/manager.ser"));
  EXPECT_EQ(g_shmContext, nullptr);

  ManagerPtr again = Manager::getInstance(store.c_str(), 60);
  EXPECT_EQ(usersOf(again), 1u);
  EXPECT_EQ(again->registerKind("K", 0).id, 257);
  // Reopening reads the saved counter. K keeps 257, and a new name continues from there.
  EXPECT_EQ(again->registerKind("L", 0).id, 258) << "ids go on from the stored counter";
  EXPECT_EQ(invariantsOf(*again), "");
}

TEST(ManagerAttach, MismatchesLeaveTheCountAndTheLock) {
  TempFolder dir;
  StorePath store(dir / "store");
  StorePath other(dir / "other");
  ManagerPtr m = Manager::getInstance(store.c_str(), 60);
  // The path given must match the context's path exactly. A different folder and a trailing slash
  // are both refused, and so is a different delta.
  EXPECT_EQ(errorText([&] { Manager::getInstance(other.c_str(), 60); }),
            "shm already exists with different path");
  EXPECT_EQ(errorText([&] { Manager::getInstance((dir.path() + "/store/").c_str(), 60); }),
            "shm already exists with different path")
      << "the context compares the strings byte for byte";
  EXPECT_EQ(errorText([&] { Manager::getInstance(store.c_str(), 30); }),
            "manager already exists with different delta");
  EXPECT_EQ(usersOf(m), 1u);
  // The thread takes ShmLock. join returns only if no failed getInstance kept the lock.
  std::thread([] { ShmLock lock; }).join();  // would hang if a failure kept the lock
  m.reset();
  EXPECT_EQ(g_shmContext, nullptr);
}

// "manager.ser" of another folder: its path and delta win over the call's, and
// later attachments are measured against them.
// A store moved or copied works where it is opened: the paths its file holds
// are only compared, and it never touches the folder it was saved in. Its
// saved delta still replaces the one given.
TEST(ManagerAttach, AMovedStoreWorksWhereItIsAndKeepsItsSavedDelta) {
  TempFolder dir;
  StorePath original(dir / "original");
  StorePath moved(dir / "moved");
  {
    ManagerPtr m = Manager::getInstance(original.c_str(), 60);
    const Kind k = m->registerKind("K", 0);
    // The value is written at 1199145600 and read back after the folder is moved.
    m->setTimedValueKind(k, 1199145600, 1.25);
  }
  boost::filesystem::rename(dir / "original", dir / "moved");

  // Delta 30 is given, but the saved 60 is used. The path is the folder the store was opened from.
  ManagerPtr m = Manager::getInstance(moved.c_str(), 30);
  EXPECT_EQ(m->path.string(), moved.str());
  EXPECT_EQ(m->delta.value, 60);
  // Delta 60 matches what is now in use, so this attaches as a second user.
  ManagerPtr again = Manager::getInstance(moved.c_str(), 60);
  EXPECT_EQ(usersOf(m), 2u);
  double v = 0;
  m->getTimedValuesKind(Kind(257), 1199145600, 60, 1, &v);
  EXPECT_EQ(v, 1.25);
  m->setTimedValueKind(Kind(257), 1199145660, 2.5);
  again.reset();
  m.reset();
  // Saving after the move writes only under moved, and never recreates the folder the file was
  // first saved in.
  EXPECT_FALSE(boost::filesystem::exists(dir / "original")) << "the old folder came back";
  EXPECT_TRUE(fileExists(dir / "moved/manager.ser"));
  ManagerPtr reopened = Manager::getInstance(moved.c_str(), 60);
  reopened->getTimedValuesKind(Kind(257), 1199145660, 60, 1, &v);
  EXPECT_EQ(v, 2.5);
  EXPECT_EQ(invariantsOf(*reopened), "");
}

// However the folder was spelt when its file was written, the store opens
// under the spelling given, and every attachment with it is the same store.
TEST(ManagerAttach, TheFolderOpenedNamesTheStore) {
  // Each spelling is appended to the temp folder's path, so all three name the same folder,
  // dir/store.
  for (const char *written : {"//store", "/./store", "/store/"}) {
    SCOPED_TRACE(written);
    TempFolder dir;
    {
      StorePath spelt(dir.path() + written);
      Manager::getInstance(spelt.c_str(), 60)->registerKind("K", 0);
    }
    StorePath store(dir / "store");
    ManagerPtr first = Manager::getInstance(store.c_str(), 60);
    // The path is the spelling this call gave, not the one the file was written under.
    EXPECT_EQ(first->path.string(), store.str());
    ManagerPtr second = Manager::getInstance(store.c_str(), 60);
    EXPECT_EQ(usersOf(first), 2u);
    EXPECT_EQ(invariantsOf(*first), "");
  }
}

// A series path that is not its id's folder under the saved store's would
// steer writes elsewhere: the file is refused and nothing is written.
TEST(ManagerAttach, SeriesPathsOutsideTheStoreAreRefused) {
  TempFolder dir;
  StorePath store(dir / "aaaa");
  {
    ManagerPtr m = Manager::getInstance(store.c_str(), 60);
    m->registerKind("K", 0);
  }
  std::string bytes = attachtest::readAll(dir / "aaaa/manager.ser");
  const std::string series = store.str() + "/series/257";
  const std::size_t at = bytes.find(series);
  ASSERT_NE(at, std::string::npos);
  // aaaa and bbbb have equal length, so the replacement keeps every other byte of the file at its
  // offset.
  bytes.replace(at, series.size(), dir / "bbbb/series/257");
  ASSERT_TRUE(attachtest::writeAll(dir / "aaaa/manager.ser", bytes));
  const std::string error = errorText([&] { Manager::getInstance(store.c_str(), 60); });
  // Opening fails naming the series path, leaves the file unchanged and creates nothing at bbbb.
  EXPECT_NE(error.find("not its folder in the store"), std::string::npos) << error;
  EXPECT_EQ(attachtest::readAll(dir / "aaaa/manager.ser"), bytes);
  EXPECT_FALSE(boost::filesystem::exists(dir / "bbbb"));
}

TEST(ManagerAttach, NullAndEmptyPathsNameTheMemoryOnlyStore) {
  // The store named "null:\" is shared by every test run on the machine:
  // only what holds whoever else uses it is checked.
  ManagerPtr a = Manager::getInstance(nullptr, 60);
  // A null path and an empty one both name the store "null:\\", with an empty folder path.
  ManagerPtr b = Manager::getInstance("", 60);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(a->path.empty());
  EXPECT_EQ(g_shmContext->getPath(), "null:\\");
}

TEST(ManagerAttach, MemoryOnlyStoresNeverTouchTheDisk) {
  TempFolder dir;
  const std::string saved = boost::filesystem::current_path().string();
  // The current folder is switched to the temp folder, so anything a path wrote relative to it
  // would show up there.
  boost::filesystem::current_path(dir.path());
  {
    // Written as if it were a folder, this path would land in the current one.
    StorePath store("null:\\" + dir.path().substr(1));
    ManagerPtr m = Manager::getInstance(store.c_str(), 60);
    const Kind k = m->registerKind("K", 0);
    const SubKind s = m->registerSubKind(k, "S", 0);
    for (int block = 0; block < 6; ++block) {  // blocks drop out of memory as well
      // Each block starts 32768 steps of 60 after the one before it; block 1, for example, starts
      // at 1966080. This spreads the writes over six blocks.
      for (int i = 0; i < 40; ++i) m->setTimedValueSubKind(s, block * 60 * 32768 + i * 60, i);
    }
    m->setTimedValueKind(k, 60, 1.0);
    EXPECT_EQ(invariantsOf(*m), "");
  }
  // Nothing was created, not even by saves when blocks left memory.
  EXPECT_TRUE(boost::filesystem::is_empty(dir.path()));
  // The same letters in capitals are an ordinary folder.
  const std::string capitals = "NULL:\\s" + std::to_string(::getpid());
  {
    StorePath store(capitals);
    Manager::getInstance(store.c_str(), 60)->registerKind("K", 0);
  }
  EXPECT_TRUE(fileExists(dir / (capitals + "/manager.ser")));
  // Only EXPECT checks come before this line, so the original current folder is always restored.
  boost::filesystem::current_path(saved);
}

TEST(ManagerAttach, SeriesFoldersOfAFolderStore) {
  TempFolder dir;
  StorePath store(dir / "store");
  ManagerPtr m = Manager::getInstance(store.c_str(), 60);
  const Kind k = m->registerKind("K", 0);
  const SubKind s = m->registerSubKind(k, "S", 0);
  ShmLock lock;
  // A folder store keeps each series under series/<id>: 257 for the kind, 32769 for the sub-kind.
  EXPECT_EQ(m->seriePath(k.id).string(), dir / "store/series/257");
  EXPECT_EQ(m->kindSeries[k]->path.string(), dir / "store/series/257");
  EXPECT_EQ(m->subKindSeries[s]->path.string(), dir / "store/series/32769");
  EXPECT_EQ(m->checkInvariants(), "");
}

// Threads of one process attach, write, read and release at once, so the
// store is closed and opened again under them many times.
TEST(ManagerThreads, AttachWriteReadReleaseAtOnce) {
  TempFolder dir;
  StorePath store(dir / "store");
  // Every round attaches, registers, writes, reads and releases again. Rounds of different threads
  // overlap, so the store is closed and reopened many times.
  constexpr int kThreads = 6, kRounds = 8, kValues = 40;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  // i/64 is exact in binary, so values compare exactly. For example, thread 2, round 3, i 5 gives
  // 2003.078125.
  auto valueOf = [](int thread, int round, int i) { return thread * 1000.0 + round + i / 64.0; };
  // Rounds do not overlap: round 1 starts at 6000 + 40*60 = 8400. All threads write the same
  // times, each to its own sub-kind.
  auto timeOf = [](int round, int i) { return std::int64_t{6000} + (round * kValues + i) * 60; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int r = 0; r < kRounds; ++r) {
          ManagerPtr m = Manager::getInstance(store.c_str(), 60);
          // Every thread and round registers K and gets the same id. Each thread's sub-kind name
          // is its own.
          const Kind k = m->registerKind("K", 0);
          const SubKind s = m->registerSubKind(k, ("S" + std::to_string(t)).c_str(), 0);
          for (int i = 0; i < kValues; ++i)
            m->setTimedValueSubKind(s, timeOf(r, i), valueOf(t, r, i));
          double back[kValues];
          m->getTimedValuesSubKind(s, timeOf(r, 0), 60, kValues, back);
          for (int i = 0; i < kValues; ++i) {
            // failures is atomic because all threads add to it.
            if (back[i] != valueOf(t, r, i)) ++failures;
          }
          m->getTimedValuesKind(k, timeOf(r, 0), 60, kValues, back);
          for (int i = 0; i < kValues; ++i) {
            // This thread wrote all 40 times before the read, so every step of the kind read must
            // hold a folded value.
            if (back[i] == kEmpty) ++failures;  // some sub-kind was folded in
          }
          // Between the operations of the other threads, too.
          const std::string broken = invariantsOf(*m);
          if (!broken.empty()) throw std::runtime_error(broken);
        }
      } catch (const std::exception &e) {
        // Each thread writes only its own slot, so errors needs no lock.
        errors[t] = e.what();
        ++failures;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (const std::string &e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_shmContext, nullptr) << "the last release ended the context";

  // A fresh attachment after every thread has released reads what the last save kept.
  ManagerPtr m = Manager::getInstance(store.c_str(), 60);
  EXPECT_EQ(usersOf(m), 1u);
  const Kind k = m->registerKind("K", 0);
  EXPECT_EQ(k.id, 257);
  for (int t = 0; t < kThreads; ++t) {
    const SubKind s = m->registerSubKind(k, ("S" + std::to_string(t)).c_str(), 0);
    for (int r = 0; r < kRounds; ++r) {
      double back[kValues];
      m->getTimedValuesSubKind(s, timeOf(r, 0), 60, kValues, back);
      for (int i = 0; i < kValues; ++i) {
        // Bits are compared, so the values must come back exactly as written.
        ASSERT_TRUE(sameBits(back[i], valueOf(t, r, i))) << t << " " << r << " " << i;
      }
    }
  }
  // Registering a thread's name again in later rounds returned the same sub-kind, so exactly six
  // were created.
  EXPECT_EQ(stateOf(*m).subKinds.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(invariantsOf(*m), "");
}

}  // namespace
}  // namespace tarn
