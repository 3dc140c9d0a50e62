// "manager.ser": the bytes written, and what reading them gives back.
#include "store/Archive.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <vector>

#include "LayoutTestSupport.h"
#include "SeriesTestSupport.h"
#include "store/Manager.h"

namespace tarn {
namespace {

using test::Bytes;
using test::nodeCount;
using test::readFile;
using test::RefusedHeader;
using test::refusedHeaders;
using test::TempFolder;
using test::writeFile;

// The folder the hand-built bytes name. Managers given it only in memory are never closed, and
// TearDown clears their path before deleting them, so nothing is written there.
const std::string kPath = "c:/temp/tarn";
constexpr std::int16_t kSerieClassId = 15;

// The eleven archived fields of a Manager, each as text, to compare whole
// stores and single fields.
constexpr int kFields = 11;

// Copies by size, not up to a NUL, so names holding a NUL byte keep their whole text when fields
// are compared.
std::string str(const ShmString &s) {
  return std::string(s.data(), s.size());
}

// Prints a series by its archived values, so two distinct series with equal values print the same.
// Whether handles share one object is checked apart, through get() and use_count().
std::string describe(const SeriePtr &s) {
  if (!s) return "null";
  std::ostringstream o;
  o << s->path.string() << "|" << s->delta.value << "|" << s->shift.value << "|"
    << s->firstBlock.value;
  return o.str();
}

// Field i in the order the archive writes them, which is also the order of the eleven marks in
// twoKindBytes. The maps iterate in key order and the vectors in stored order, so equal Managers
// give equal text. An index outside 0 to 10 gives the empty string.
std::string field(const Manager &m, int i) {
  std::ostringstream o;
  switch (i) {
    case 0:
      o << m.lastKind.id;
      break;
    case 1:
      o << m.lastSubKind.id;
      break;
    case 2:
      o << m.path.string();
      break;
    case 3:
      o << m.delta.value;
      break;
    case 4:
      for (const auto &e : m.kindIds) o << str(e.first) << "=" << e.second.id << ";";
      break;
    case 5:
      for (const auto &e : m.subKindIds) {
        o << e.first.id << ":{";
        for (const auto &n : e.second) o << str(n.first) << "=" << n.second.id << ";";
        o << "}";
      }
      break;
    case 6:
      for (const auto &e : m.subKindSeries) o << e.first.id << "=" << describe(e.second) << ";";
      break;
    case 7:
      for (const auto &e : m.kindSeries) o << e.first.id << "=" << describe(e.second) << ";";
      break;
    case 8:
      for (const auto &e : m.subKindKinds) o << e.first.id << "=" << e.second.id << ";";
      break;
    case 9:
      for (const auto &e : m.kindSubSeries) {
        o << e.first.id << ":[";
        for (const auto &s : e.second) o << describe(s) << ",";
        o << "]";
      }
      break;
    case 10:
      // Times print in stored order with repeats, so a reordered or deduplicated list compares
      // unequal.
      for (const auto &e : m.pendingTimes) {
        o << e.first.id << ":[";
        for (const Time &t : e.second) o << t.value << ",";
        o << "]";
      }
      break;
  }
  return o.str();
}

// One string per field, so a failed EXPECT_EQ shows which fields differ.
std::vector<std::string> fields(const Manager &m) {
  std::vector<std::string> all;
  for (int i = 0; i < kFields; ++i) all.push_back(field(m, i));
  return all;
}

// Collection head: class information when the type is met first, the count,
// the item version from library version 4 on.
Bytes &collection(Bytes &b, bool first, std::uint32_t count, std::uint32_t itemVersion,
                  bool itemVersions = true) {
  // Class information comes only on a collection type's first use. A later map of the same type,
  // such as the second kind's sub-kind names, starts straight with its count.
  if (first) b.info(0, 0);
  b.u32(count);
  if (itemVersions) b.u32(itemVersion);
  return b;
}

// A series' body: its path as length-prefixed text, then delta, shift and first block as 64-bit
// integers.
Bytes &serieBody(Bytes &b, const std::string &path, std::int64_t delta, std::int64_t shift,
                 std::int64_t firstBlock) {
  return b.text(path).i64(delta).i64(shift).i64(firstBlock);
}

// Kind 257 "K" with sub-kind 32769 "S", nothing pending.
std::string oneKindBytes(std::uint8_t libraryVersion = 5) {
  // Files of library version 3 carry no item version after a count, so their collections are four
  // bytes shorter each.
  const bool iv = libraryVersion > 3;
  Bytes b;
  // The 35-byte header, then the class information of the Manager itself.
  b.header(libraryVersion).info(0, 0);
  // The four plain fields, each after its own class information: kind counter 257, sub-kind
  // counter 32769, the path and the delta 60.
  b.info(0, 0).i32(257).info(0, 0).i32(32769).info(0, 0).text(kPath).info(0, 0).i64(60);
  collection(b, true, 1, 0, iv).info(0, 0).info(0, 0).text("K").i32(257);
  collection(b, true, 1, 0, iv).info(0, 0).i32(257);
  collection(b, true, 1, 0, iv).info(0, 0).text("S").i32(32769);
  collection(b, true, 1, 0, iv).info(0, 0).i32(32769);
  // The file's first series pointer: pointer class information, class id, the series' class
  // information with tracking 1, then object id 0. Later pointers carry only the class id and an
  // object id.
  b.info(0, 1).i16(kSerieClassId).info(1, 0).u32(0);
  serieBody(b, kPath + "/series/32769", 60, 0, -1);
  // The kind's series is a new object, so it takes object id 1 and its full body follows.
  collection(b, true, 1, 0, iv).info(0, 0).i32(257).i16(kSerieClassId).u32(1);
  serieBody(b, kPath + "/series/257", 60, 0, -1);
  collection(b, true, 1, 0, iv).info(0, 0).i32(32769).i32(257);
  collection(b, true, 1, 0, iv).info(0, 0).i32(257);
  // The kind's list of sub-kind series has item version 1. Its one entry names object 0, so
  // reading links it to the sub-kind's series rather than making a copy.
  collection(b, true, 1, 1, iv).i16(kSerieClassId).u32(0);
  // No pending times: an empty map of count 0.
  collection(b, true, 0, 0, iv);
  return b.data;
}

// Kinds 257 "EURUSD" and 258 "GBPUSD"; sub-kinds 32769 "a" and 32771 "c" of
// 257 and 32770 "a" of 258; times pending for both kinds. fieldEnds receives
// the offset at which each of the eleven fields ends.
std::string twoKindBytes(std::vector<std::size_t> *fieldEnds = nullptr) {
  Bytes b;
  // Records the byte offset at which each field ends; CutFileLoadsWhatPrecedesTheCut relies on
  // there being exactly eleven.
  auto mark = [&] {
    if (fieldEnds) fieldEnds->push_back(b.data.size());
  };
  const std::string s = kPath + "/series/";
  b.header().info(0, 0);
  // Counters 258 and 32771 are the highest ids the maps below hold, as the reader requires.
  b.info(0, 0).i32(258);
  mark();
  b.info(0, 0).i32(32771);
  mark();
  b.info(0, 0).text(kPath);
  mark();
  b.info(0, 0).i64(60);
  mark();
  collection(b, true, 2, 0).info(0, 0).info(0, 0).text("EURUSD").i32(257).text("GBPUSD").i32(258);
  mark();
  collection(b, true, 2, 0).info(0, 0).i32(257);
  collection(b, true, 2, 0).info(0, 0).text("a").i32(32769).text("c").i32(32771);
  // The second kind's key, then its inner map without class information, since the type was met
  // for 257.
  b.i32(258);
  collection(b, false, 1, 0).text("a").i32(32770);
  mark();
  collection(b, true, 3, 0).info(0, 0);
  // Series take object ids 0, 1 and 2 in the key order of the sub-kind map. Their shifts, 0, 3600
  // and -60, differ so each can be told apart.
  b.i32(32769).info(0, 1).i16(kSerieClassId).info(1, 0).u32(0);
  serieBody(b, s + "32769", 60, 0, 1262223360);
  b.i32(32770).i16(kSerieClassId).u32(1);
  serieBody(b, s + "32770", 60, 3600, -1);
  b.i32(32771).i16(kSerieClassId).u32(2);
  serieBody(b, s + "32771", 60, -60, -1);
  mark();
  collection(b, true, 2, 0).info(0, 0);
  // The kind series continue the object numbering at 3 and 4.
  b.i32(257).i16(kSerieClassId).u32(3);
  serieBody(b, s + "257", 60, 0, 0);
  b.i32(258).i16(kSerieClassId).u32(4);
  serieBody(b, s + "258", 60, 7200, -1);
  mark();
  collection(b, true, 3, 0).info(0, 0).i32(32769).i32(257).i32(32770).i32(258).i32(32771).i32(257);
  mark();
  collection(b, true, 2, 0).info(0, 0).i32(257);
  // Kind 257 lists objects 0 and 2, the series of 32769 and 32771; kind 258 lists object 1.
  // Reading must therefore share these with the sub-kind map.
  collection(b, true, 2, 1).i16(kSerieClassId).u32(0).i16(kSerieClassId).u32(2);
  b.i32(258);
  collection(b, false, 1, 1).i16(kSerieClassId).u32(1);
  mark();
  collection(b, true, 2, 0).info(0, 0).i32(257);
  // Pending times keep their insertion order and the repeated 100.
  collection(b, true, 3, 0).i64(100).i64(100).i64(40);
  b.i32(258);
  collection(b, false, 1, 0).i64(7);
  mark();
  return b.data;
}

class ArchiveTest : public test::LockedSegmentTest {
 protected:
  // A Manager made as the store makes it: its constructor reads "manager.ser".
  Manager *make(const std::string &path, std::int64_t delta = 60) {
    // With a non-empty path the constructor loads "manager.ser" from that folder, and it may
    // throw. Every Manager is recorded so TearDown deletes those the test did not close.
    managers.push_back(new Manager(ShmPath(path.c_str()), delta));
    return managers.back();
  }
  // As the last release does: the files, then the Manager.
  void close(Manager *m) {
    // Taken off the list first so TearDown does not delete it a second time; saving writes its
    // files before it is deleted.
    managers.erase(std::find(managers.begin(), managers.end(), m));
    EXPECT_TRUE(m->save(test::noStore())) << m->saveError();
    delete m;
  }
  void TearDown() override {
    // The rest were never meant to reach a disk.
    for (Manager *m : managers) {
      // Deleted here, before the base TearDown drops the lock and the segment that holds their
      // memory.
      m->path.clear();
      delete m;
    }
    managers.clear();
    LockedSegmentTest::TearDown();
  }

  SeriePtr serie(const Manager &m, int id, std::int64_t shift, std::int64_t firstBlock = -1) {
    // A memory-only Manager gets series without a folder; otherwise each series lies under
    // "series/<id>" in the store's folder.
    const ShmPath folder =
        m.path.empty() ? ShmPath() : m.path / "series" / std::to_string(id).c_str();
    SeriePtr s = makeShmShared(new Serie(folder, m.delta, shift));
    s->firstBlock = firstBlock;
    return s;
  }

  void addKind(Manager &m, int id, const char *name, std::int64_t shift,
               std::int64_t firstBlock = -1) {
    // Fills every map a kind touches: its name, an empty map of sub-kind names, its series, and
    // the kind counter. The counter stays right only while ids are added in rising order.
    m.kindIds.emplace(ShmString(name), Kind(id));
    m.subKindIds[Kind(id)];
    m.kindSeries.emplace(Kind(id), serie(m, id, shift, firstBlock));
    m.lastKind = Kind(id);
  }
  // One handle goes to both the sub-kind map and the kind's list, so the two share an object as a
  // real store's do. The archive must write that sharing through object ids and read it back the
  // same way.
  void addSubKind(Manager &m, int kind, int id, const char *name, std::int64_t shift,
                  std::int64_t firstBlock = -1) {
    m.subKindIds[Kind(kind)].emplace(ShmString(name), SubKind(id));
    SeriePtr s = serie(m, id, shift, firstBlock);
    m.subKindSeries.emplace(SubKind(id), s);
    m.subKindKinds.emplace(SubKind(id), Kind(kind));
    m.kindSubSeries[Kind(kind)].push_back(s);
    m.lastSubKind = SubKind(id);
  }

  void fillOneKind(Manager &m) {
    addKind(m, 257, "K", 0);
    addSubKind(m, 257, 32769, "S", 0);
  }
  // Ids rise in the order added, so the counters end at 258 and 32771, matching twoKindBytes.
  void fillTwoKinds(Manager &m) {
    addKind(m, 257, "EURUSD", 0, 0);
    addKind(m, 258, "GBPUSD", 7200);
    addSubKind(m, 257, 32769, "a", 0, 1262223360);
    addSubKind(m, 258, 32770, "a", 3600);
    addSubKind(m, 257, 32771, "c", -60);
    // Unsorted and repeated on purpose: the archive writes the list as it stands.
    for (std::int64_t t : {100, 100, 40}) m.pendingTimes[Kind(257)].push_back(t);
    m.pendingTimes[Kind(258)].push_back(7);
  }

  // Serializes into memory, so no file or folder is involved.
  std::string write(const Manager &m) {
    std::ostringstream out;
    writeStore(out, m);
    return out.str();
  }
  // Reads bytes into a Manager that starts with the constructor's values.
  Manager *read(const std::string &bytes, bool *ok = nullptr) {
    // A fresh Manager, so any field the bytes do not reach keeps the constructor's value. It is
    // kept in managers even when reading throws, and ok tells success from refusal.
    Manager *m = make("");
    std::istringstream in(bytes);
    try {
      readStore(in, *m);
      if (ok) *ok = true;
    } catch (const std::exception &) {
      if (ok) *ok = false;
    }
    return m;
  }

  std::vector<Manager *> managers;
  TempFolder dir{"tarn-store"};
};

TEST_F(ArchiveTest, EmptyStoreIs135BytesPlusThePath) {
  Manager *m = make("");
  m->path = ShmPath(kPath.c_str());
  Bytes expected;
  expected.header().info(0, 0);
  // The counters 256 and 32768 stand for no id issued yet.
  expected.info(0, 0).i32(256).info(0, 0).i32(32768).info(0, 0).text(kPath).info(0, 0).i64(60);
  // The seven maps, each with class information, count 0 and item version 0. That makes 35 header
  // + 2 + 28 for the plain fields + 70 = 135 bytes, plus the path's 12 characters, which gives
  // 147.
  for (int i = 0; i < 7; ++i) expected.info(0, 0).u32(0).u32(0);
  const std::string bytes = write(*m);
  EXPECT_EQ(bytes.size(), 147u);
  EXPECT_EQ(bytes, expected.data);
}

TEST_F(ArchiveTest, OneKindOneSubKindStore) {
  Manager *m = make("");
  m->path = ShmPath(kPath.c_str());
  fillOneKind(*m);
  EXPECT_EQ(write(*m), oneKindBytes());

  Manager *back = read(oneKindBytes());
  EXPECT_EQ(fields(*back), fields(*m));
  const SeriePtr &sub = back->subKindSeries.at(SubKind(32769));
  // Reading back must share the sub-kind's series between its two places, with no third handle,
  // and keep the kind's series a separate object.
  EXPECT_EQ(sub.get(), back->kindSubSeries.at(Kind(257)).at(0).get());
  EXPECT_EQ(sub.use_count(), 2);
  EXPECT_NE(sub.get(), back->kindSeries.at(Kind(257)).get());
  EXPECT_EQ(back->kindSeries.at(Kind(257)).use_count(), 1);
  EXPECT_EQ(back->checkInvariants(), "");
}

TEST_F(ArchiveTest, TwoKindsThreeSubKindsStore) {
  Manager *m = make("");
  m->path = ShmPath(kPath.c_str());
  fillTwoKinds(*m);
  EXPECT_EQ(write(*m), twoKindBytes());

  Manager *back = read(twoKindBytes());
  EXPECT_EQ(fields(*back), fields(*m));
  // Every series listed under a kind must be the very object filed under its sub-kind, held by
  // exactly those two handles.
  for (const auto &k : back->kindSubSeries)
    for (const SeriePtr &s : k.second) {
      EXPECT_EQ(s.use_count(), 2);
      bool filed = false;
      for (const auto &e : back->subKindSeries) filed |= e.second.get() == s.get();
      EXPECT_TRUE(filed);
    }
  EXPECT_EQ(back->checkInvariants(), "");
}

// A kind without sub-kinds whose lists a fold left empty: empty collections
// still bring their class information, and a list of series handles its item
// version 1, though no handle follows.
TEST_F(ArchiveTest, KindWithEmptyListsStore) {
  Manager *m = make("");
  m->path = ShmPath(kPath.c_str());
  addKind(*m, 257, "K", 0);
  m->kindSubSeries[Kind(257)];
  m->pendingTimes[Kind(257)];
  Bytes b;
  b.header().info(0, 0);
  b.info(0, 0).i32(257).info(0, 0).i32(32768).info(0, 0).text(kPath).info(0, 0).i64(60);
  collection(b, true, 1, 0).info(0, 0).info(0, 0).text("K").i32(257);
  collection(b, true, 1, 0).info(0, 0).i32(257);
  collection(b, true, 0, 0);
  collection(b, true, 0, 0);
  // The sub-kind series map is empty, so the first series pointer, with full class information,
  // falls in the kind series map.
  collection(b, true, 1, 0).info(0, 0).i32(257).info(0, 1).i16(kSerieClassId).info(1, 0).u32(0);
  serieBody(b, kPath + "/series/257", 60, 0, -1);
  collection(b, true, 0, 0);
  collection(b, true, 1, 0).info(0, 0).i32(257);
  // The list of series handles gives item version 1 even with no handle, while the other empty
  // collections give 0.
  collection(b, true, 0, 1);
  collection(b, true, 1, 0).info(0, 0).i32(257);
  collection(b, true, 0, 0);
  EXPECT_EQ(write(*m), b.data);

  bool ok = false;
  Manager *back = read(b.data, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(fields(*back), fields(*m));
  EXPECT_EQ(back->checkInvariants(), "");
}

// Checkpoints write "manager.ser" while the series keep working.
TEST_F(ArchiveTest, WritingKeepsEveryHeldBlock) {
  Manager *m = make("");
  fillOneKind(*m);
  Serie &s = *m->subKindSeries.at(SubKind(32769));
  s.setValue(test::noStore(), 0, 1.0);
  // A block spans 60 × 32768 = 1966080 seconds, so times 0 and 5 × span land in two blocks.
  // Writing the store must drop neither from memory.
  s.setValue(test::noStore(), 5 * s.span, 1.0);
  write(*m);
  EXPECT_EQ(s.blocks.size(), 2u);
  EXPECT_EQ(s.recentBlocks.size(), 2u);
  EXPECT_EQ(s.firstBlock, 0);
  EXPECT_EQ(s.span, 60 * 32768);
}

TEST_F(ArchiveTest, EmptyHandleIsWrittenAsMinusOneAndDroppedWhenRead) {
  Manager *m = make("");
  m->path = ShmPath(kPath.c_str());
  fillOneKind(*m);
  // The sub-kind's map entry now holds no series, while the kind's list still holds it.
  m->subKindSeries.at(SubKind(32769)).reset();
  const std::string bytes = write(*m);
  // The class id -1 alone, then the next map.
  const std::string pointer = Bytes().i32(32769).info(0, 1).i16(-1).info(0, 0).u32(1).data;
  EXPECT_NE(bytes.find(pointer), std::string::npos);

  bool ok = false;
  Manager *back = read(bytes, &ok);
  EXPECT_TRUE(ok);
  // The empty handle is dropped, while the list entry keeps its series. Pending times, the last
  // field, still read the same, so reading went on past it.
  EXPECT_TRUE(back->subKindSeries.empty());
  EXPECT_EQ(back->kindSubSeries.at(Kind(257)).size(), 1u);
  EXPECT_EQ(field(*back, 10), field(*m, 10));
}

TEST_F(ArchiveTest, StoreLeavesAndFindsItsFolder) {
  const std::string folder = dir / "a/b";
  Manager *m = make(folder, 60);
  EXPECT_EQ(m->users, 0u);
  // A Manager built on a folder with no file holds the fresh values, with its path as the only
  // difference.
  std::vector<std::string> fresh = fields(*read(std::string()));
  fresh[2] = folder;
  EXPECT_EQ(fields(*m), fresh);
  fillTwoKinds(*m);
  SeriePtr sub = m->subKindSeries.at(SubKind(32769));
  sub->setValue(test::noStore(), 1262304000, 42.0);
  std::vector<std::string> written = fields(*m);
  // Drops the test's own handle so the Manager holds the series alone when it is closed.
  sub.reset();
  close(m);  // writes "manager.ser" and the block

  // The block file is 45 bytes more than its 32768 slots of 8 bytes.
  EXPECT_EQ(boost::filesystem::file_size(dir / "a/b/series/32769/2009_12_31_01_36_00.ser"),
            262189u);
  const std::string bytes = readFile(dir / "a/b/manager.ser");
  EXPECT_EQ(bytes.compare(0, 35, Bytes().header().data), 0);

  // Opened again with another delta: the stored one wins.
  Manager *again = make(folder, 30);
  // The stored delta wins over 30: every field reads back as written, and spans follow delta 60.
  EXPECT_EQ(fields(*again), written);
  EXPECT_EQ(again->users, 0u);
  std::vector<const Serie *> all;
  for (const auto &e : again->subKindSeries) all.push_back(e.second.get());
  for (const auto &e : again->kindSeries) all.push_back(e.second.get());
  for (const Serie *s : all) {
    EXPECT_EQ(s->span, 60 * 32768);
    // Blocks are not loaded with the store; the getValues below reads the block back from its
    // file.
    EXPECT_TRUE(s->blocks.empty());
    EXPECT_TRUE(s->recentBlocks.empty());
  }
  EXPECT_EQ(again->subKindSeries.at(SubKind(32769)).get(),
            again->kindSubSeries.at(Kind(257)).at(0).get());
  EXPECT_EQ(again->subKindSeries.at(SubKind(32771)).get(),
            again->kindSubSeries.at(Kind(257)).at(1).get());
  double v = 0;
  again->subKindSeries.at(SubKind(32769))->getValues(test::noStore(), 1262304000, 60, 1, &v);
  EXPECT_EQ(v, 42.0);
  EXPECT_EQ(again->checkInvariants(), "");
}

// A copied file names the folder it was saved in; the copy works where it is.
TEST_F(ArchiveTest, CopiedStoreFileWorksInItsNewFolder) {
  TempFolder other{"tarn-store"};
  Manager *m = make(dir.str());
  fillOneKind(*m);
  close(m);
  boost::filesystem::copy_file(dir / "manager.ser", other / "manager.ser");
  Manager *copy = make(other.str());
  EXPECT_EQ(copy->path.string(), other.str());
  // The loaded paths follow the folder the file was opened in, not the one written inside it, for
  // the series as well.
  EXPECT_EQ(copy->kindSeries.at(Kind(257))->path.string(), other / "series/257");
}

TEST_F(ArchiveTest, EmptyStoreFileHasThePathsLength) {
  Manager *m = make(dir.str());
  close(m);
  // Same arithmetic as the 147-byte case: 135 bytes plus the folder path's length.
  EXPECT_EQ(boost::filesystem::file_size(dir / "manager.ser"), 135 + dir.str().size());
}

TEST_F(ArchiveTest, LoadAndSaveReportWithoutThrowing) {
  Manager *memoryOnly = make("");
  // No folder means nothing to load and nothing to write, so both succeed.
  EXPECT_NO_THROW(memoryOnly->load());
  EXPECT_TRUE(memoryOnly->save(test::noStore()));

  // No file is a store never saved, not a failure.
  Manager *missing = make(dir.str());
  EXPECT_NO_THROW(missing->load());

  writeFile(dir / "plain", "x");
  // Its folder is a regular file, so the save cannot write below it and reports false rather than
  // throwing. Nothing was loaded either.
  Manager *onFile = make(dir / "plain");
  EXPECT_FALSE(onFile->save(test::noStore()));
  EXPECT_TRUE(onFile->kindIds.empty());
}

TEST_F(ArchiveTest, EarlierLibraryVersionsAreRead) {
  Manager *expected = make("");
  expected->path = ShmPath(kPath.c_str());
  fillOneKind(*expected);
  // Version 3 bytes lack the item versions, yet must give the same fields.
  for (std::uint8_t version : {5, 4, 3}) {
    SCOPED_TRACE(static_cast<int>(version));
    bool ok = false;
    Manager *back = read(oneKindBytes(version), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(fields(*back), fields(*expected));
  }
}

// A file that cannot be read is refused, never started over empty: the next
// save would write over it.
TEST_F(ArchiveTest, RefusedHeaderRefusesTheStore) {
  // Everything after the 35-byte header, joined to each refused header in turn.
  const std::string body = oneKindBytes().substr(35);
  const std::vector<RefusedHeader> cases = refusedHeaders();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "manager.ser", c.header.data + body);
    try {
      make(dir.str());
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find("manager.ser"), std::string::npos) << e.what();
      // The error must name the file and say to move it away, as the store will not start empty on
      // it.
      EXPECT_NE(std::string(e.what()).find("move the file away"), std::string::npos) << e.what();
    }
  }
  // The same body under the accepted header loads, so the header alone caused each refusal.
  writeFile(dir / "manager.ser", Bytes().header().data + body);
  EXPECT_EQ(make(dir.str())->lastKind.id, 257);
}

// Every field before the cut is read, every field after it keeps the
// constructor's value, and no memory of the segment is lost on the way.
TEST_F(ArchiveTest, CutFileLoadsWhatPrecedesTheCut) {
  std::vector<std::size_t> ends;
  const std::string bytes = twoKindBytes(&ends);
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(kFields));
  const std::vector<std::string> full = fields(*read(bytes));
  const std::vector<std::string> fresh = fields(*read(std::string()));
  // Taken once all three Managers exist. Each cut Manager must leave the heap exactly this free
  // once deleted, proving partial reads leak nothing.
  const std::int64_t freeBefore = test::heapFreeBytes();

  for (std::size_t cut = 35; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    bool ok = true;
    Manager *m = read(bytes.substr(0, cut), &ok);
    EXPECT_FALSE(ok);
    // Field 0 starts after the 35-byte header and the Manager's 2 bytes of class information.
    std::size_t start = 37;
    for (int i = 0; i < kFields; ++i) {
      // A field cut partway through is not checked: it may be partly read.
      if (cut >= ends[i]) {
        EXPECT_EQ(field(*m, i), full[i]) << "field " << i;
      } else if (cut <= start) {
        EXPECT_EQ(field(*m, i), fresh[i]) << "field " << i;
      }
      start = ends[i];
    }
    // read pushed this Manager, so it is taken off the list and deleted here.
    managers.pop_back();
    // Cleared as TearDown does, since a cut past field 2 left kPath in it.
    m->path.clear();
    delete m;
    ASSERT_EQ(test::heapFreeBytes(), freeBefore);
  }
}

// A series pointer whose class id names no type the file has met and whose
// object id names no series: 101 bytes in the layout of library version 3,
// which once brought reading down.
TEST_F(ArchiveTest, PointerToNowhereIsRefused) {
  Bytes b;
  // Library version 3 layout: no item versions, so the collection calls pass false.
  b.header(3).info(0, 0);
  b.info(0, 0).i32(257).info(0, 0).i32(32769).info(0, 0).text("tarn").info(0, 0).i64(60);
  collection(b, true, 0, 0, false);
  collection(b, true, 0, 0, false);
  // Class id 30000 was never declared and object id 7 was never written, so the pointer refers to
  // nothing.
  collection(b, true, 1, 0, false).info(0, 0).i32(32769).info(0, 1).i16(30000).u32(7);
  ASSERT_EQ(b.data.size(), 101u);
  Manager *m = make("");
  try {
    readStore(b.data.data(), b.data.size(), *m);
    ADD_FAILURE() << "accepted";
  } catch (const StoreFileError &e) {
    EXPECT_STREQ(e.what(), "series pointer of an unknown class");
  }
}

// A sound file with one field's bytes put in place of others, or cut, or
// lengthened. Each is refused with its reason, and whatever reading made in
// the segment before the refusal goes with the Manager.
TEST_F(ArchiveTest, DamagedFilesAreRefusedWithTheirReason) {
  struct Case {
    const char *what;
    std::string bytes;
    // from must occur exactly once in bytes; an empty from leaves the bytes as they are.
    Bytes from, to;  // a sequence of bytes found once in `bytes`, and its stand-in
    const char *reason;
  };
  const std::string one = oneKindBytes();
  const std::string two = twoKindBytes();
  const std::string s = kPath + "/series/";
  const std::int16_t c = kSerieClassId;
  Bytes kindSerie;
  // The bytes of the kind's series pointer in oneKindBytes: class id, object id 1 and its body.
  serieBody(kindSerie.i16(c).u32(1), s + "257", 60, 0, -1);
  const std::vector<Case> cases = {
      {"no byte", "", {}, {}, "empty file"},
      {"cut in the header", one.substr(0, 34), {}, {}, "cut short"},
      {"header alone", one.substr(0, 35), {}, {}, "cut short"},
      {"cut in the last field", one.substr(0, one.size() - 1), {}, {}, "cut short"},
      {"library version 6", one, Bytes().header(5), Bytes().header(6),
       "unsupported archive version 6"},
      {"a byte after the last field", one + "x", {}, {}, "bytes after the last field"},
      {"kind count beyond the file", one, Bytes().u32(1).u32(0).info(0, 0).info(0, 0).text("K"),
       Bytes().u32(0x10000000).u32(0).info(0, 0).info(0, 0).text("K"), "count beyond the file"},
      {"name longer than the file", one, Bytes().text("K"), Bytes().u32(0xFFFFFFF0).chars("K"),
       "text beyond the file"},
      {"tracked kind", one, Bytes().info(0, 0).i32(257).info(0, 0).i32(32769),
       Bytes().info(1, 0).i32(257).info(0, 0).i32(32769), "unexpected tracking level"},
      {"series handle of class version 2", one, Bytes().i32(32769).info(0, 1),
       Bytes().i32(32769).info(0, 2), "unsupported class version 2"},
      {"first series under the class id of the path", one, Bytes().i16(c).info(1, 0).u32(0),
       Bytes().i16(3).info(1, 0).u32(0), "series pointer of an unknown class"},
      {"second series under a class id beyond every type", one,
       Bytes().i16(c).u32(1).text(s + "257"), Bytes().i16(30000).u32(1).text(s + "257"),
       "series pointer of an unknown class"},
      {"series object id skipping one", one, Bytes().i16(c).u32(1).text(s + "257"),
       Bytes().i16(c).u32(2).text(s + "257"), "series reference to an unknown object"},
      {"kind id above the kind counter", one, Bytes().i32(257).info(0, 0).i32(32769),
       Bytes().i32(256).info(0, 0).i32(32769), "kind id above the last issued"},
      {"sub-kind id above its counter", one, Bytes().i32(257).info(0, 0).i32(32769),
       Bytes().i32(257).info(0, 0).i32(32768), "sub-kind id above the last issued"},
      {"sub-kind counter down to the kinds' base", one, Bytes().i32(257).info(0, 0).i32(32769),
       Bytes().i32(257).info(0, 0).i32(256), "id counters out of range"},
      {"kind counter below its base", one, Bytes().i32(257).info(0, 0).i32(32769),
       Bytes().i32(255).info(0, 0).i32(32769), "id counters out of range"},
      {"kind counter among the sub-kinds", one, Bytes().i32(257).info(0, 0).i32(32769),
       Bytes().i32(32769).info(0, 0).i32(32769), "id counters out of range"},
      {"kind id at the kinds' base", one, Bytes().text("K").i32(257), Bytes().text("K").i32(256),
       "kind id out of range"},
      {"sub-kind id at the sub-kinds' base", one, Bytes().text("S").i32(32769),
       Bytes().text("S").i32(32768), "sub-kind id out of range"},
      {"store delta 0", one, Bytes().text(kPath).info(0, 0).i64(60),
       Bytes().text(kPath).info(0, 0).i64(0), "store delta out of range"},
      {"series of another delta", one, Bytes().text(s + "32769").i64(60),
       Bytes().text(s + "32769").i64(30), "series delta other than the store's"},
      {"kind names out of order", two, Bytes().text("EURUSD").i32(257).text("GBPUSD"),
       Bytes().text("GBPUSD").i32(257).text("EURUSD"), "map keys out of order"},
      {"kind series that is the sub-kind's", one, kindSerie, Bytes().i16(c).u32(0),
       "one series filed twice"},
      {"sub-kind series listed under another kind", two,
       Bytes().i16(c).u32(0).i16(c).u32(2).i32(258).u32(1).u32(1).i16(c).u32(1),
       Bytes().i16(c).u32(0).i16(c).u32(1).i32(258).u32(1).u32(1).i16(c).u32(2),
       "sub-kind series listed under another kind"},
  };
  const std::int64_t freeBefore = test::heapFreeBytes();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string bytes = k.bytes;
    if (!k.from.data.empty()) {
      const std::size_t at = bytes.find(k.from.data);
      ASSERT_NE(at, std::string::npos);
      // A second match would make the replaced place ambiguous.
      ASSERT_EQ(bytes.find(k.from.data, at + 1), std::string::npos) << "found twice";
      bytes.replace(at, k.from.data.size(), k.to.data);
    }
    Manager *m = make("");
    try {
      readStore(bytes.data(), bytes.size(), *m);
      ADD_FAILURE() << "accepted";
    } catch (const StoreFileError &e) {
      EXPECT_STREQ(e.what(), k.reason);
    }
    managers.pop_back();
    m->path.clear();
    delete m;
    // Whatever reading built before the refusal must be freed with the Manager's deletion.
    ASSERT_EQ(test::heapFreeBytes(), freeBefore);
  }
}

// A save reads its bytes back before they replace anything; reading back
// makes nothing in the segment and leaves the Manager as it was. Empty
// handles are written but never read back, so they are passed over.
TEST_F(ArchiveTest, BytesReadBackAsTheManagerTheyWereMadeFrom) {
  Manager *m = make("");
  m->path = ShmPath(kPath.c_str());
  fillTwoKinds(*m);
  // Written as class id -1 and dropped when read.
  m->subKindSeries.at(SubKind(32771)).reset();
  // An empty handle inside a list, written but never read back either.
  m->kindSubSeries.at(Kind(258)).push_back(SeriePtr());
  const std::string bytes = write(*m);
  const std::vector<std::string> before = fields(*m);
  const std::int64_t freeBefore = test::heapFreeBytes();
  // Compares the bytes with the Manager without building anything in the segment, so free bytes
  // and fields stay unchanged.
  EXPECT_NO_THROW(verifyStore(bytes.data(), bytes.size(), *m));
  EXPECT_EQ(test::heapFreeBytes(), freeBefore);
  EXPECT_EQ(fields(*m), before);
}

// Bytes the reader takes, compared with a Manager that differs from them in
// one thing: each is refused, naming what differs.
TEST_F(ArchiveTest, BytesThatReadBackAsAnotherStoreAreRefused) {
  const std::string bytes = twoKindBytes();
  // Holds the equal copy one case makes, so it outlives the lambda.
  SeriePtr copy;
  const struct {
    const char *what;
    std::function<void(Manager &)> change;
    const char *reason;
  } cases[] = {
      {"the kind counter", [](Manager &m) { m.lastKind = Kind(259); },
       "id counters differ from the store's"},
      {"the path", [](Manager &m) { m.path = ShmPath("elsewhere"); },
       "the path differs from the store's"},
      {"a kind renamed",
       [](Manager &m) {
         // Same id and count, only one name differs.
         m.kindIds.erase(ShmString("GBPUSD"));
         m.kindIds.emplace(ShmString("GBPUSX"), Kind(258));
       },
       "kind names differ from the store's"},
      {"a name with a NUL, which the file cuts",
       [](Manager &m) { m.kindIds.emplace(ShmString("Z\0z", 3), Kind(258)); },
       "kind names differ from the store's"},
      {"a sub-kind renamed",
       [](Manager &m) {
         m.subKindIds.at(Kind(258)).clear();
         m.subKindIds.at(Kind(258)).emplace(ShmString("b"), SubKind(32770));
       },
       "sub-kind names differ from the store's"},
      {"a series' first block",
       [](Manager &m) { m.subKindSeries.at(SubKind(32769))->firstBlock = 0; },
       "sub-kind series differ from the store's"},
      {"a series' shift", [](Manager &m) { m.kindSeries.at(Kind(258))->shift = 0; },
       "kind series differ from the store's"},
      {"a sub-kind under another kind",
       [](Manager &m) { m.subKindKinds.at(SubKind(32770)) = Kind(257); },
       "sub-kinds' kinds differ from the store's"},
      {"a kind's sub-kind series in another order",
       [](Manager &m) {
         SerieVector &v = m.kindSubSeries.at(Kind(257));
         std::swap(v[0], v[1]);
       },
       "kinds' sub-kind series differ from the store's"},
      {"a pending time", [](Manager &m) { m.pendingTimes.at(Kind(257)).back() = 41; },
       "pending times differ from the store's"},
      {"kind names counted one more", [](Manager &m) { ++nodeCount(m.kindIds); },
       "kind names differ from the store's"},
      {"a sub-kind's series listed through an equal copy",
       [&](Manager &m) {
         const Serie &own = *m.subKindSeries.at(SubKind(32770));
         // The copy has the same path, delta, shift and first block, so only the sharing differs
         // from the file.
         copy = makeShmShared(new Serie(own.path, own.delta, own.shift));
         copy->firstBlock = own.firstBlock;
         m.kindSubSeries.at(Kind(258)).at(0) = copy;
       },
       "series shared otherwise than in the store"},
  };
  // Each on a Manager of its own, never mended: the Manager is only deleted.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh Manager that matches the bytes before the change.
    Manager *m = read(bytes);
    ASSERT_NO_THROW(verifyStore(bytes.data(), bytes.size(), *m));
    c.change(*m);
    try {
      verifyStore(bytes.data(), bytes.size(), *m);
      ADD_FAILURE() << "accepted";
    } catch (const StoreFileError &e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
  copy.reset();
}

// The save that would replace a readable "manager.ser" with bytes the reader
// refuses, or reads as another store, fails as a save to a full disk does:
// the file stays byte for byte, the values stay in the segment.
TEST_F(ArchiveTest, SaveThatWouldNotReadBackKeepsThePreviousFile) {
  const std::int64_t t = 1262304000;
  Manager *m = make(dir.str());
  // Two kinds, the second with no sub-kinds, so its empty name map is exercised too.
  const Kind k = m->registerKind("K", 0), l = m->registerKind("L", 0);
  const SubKind a = m->registerSubKind(k, "A", 0), b = m->registerSubKind(k, "B", 0);
  m->setTimedValueSubKind(a, t, 2.0);
  m->setTimedValueKind(k, t + 60, 1.0);      // folds a's time
  m->setTimedValueSubKind(b, t + 120, 3.0);  // stays pending
  ASSERT_TRUE(m->save(test::noStore())) << m->saveError();
  // The file every refused save below must leave as it is.
  const std::string good = readFile(dir / "manager.ser");

  Serie &kSerie = *m->kindSeries.at(k);
  const ShmPath kFolder = kSerie.path;
  SeriePtr lSerie = m->kindSeries.at(l);
  // Boost writes a map's count from its size and then its items: a count
  // off by one makes a file the reader refuses.
  const auto counted = [](auto &map, int off) {
    // Apply and mend, each shifting the stored count by off. Every case is mended before the next,
    // so damages never pile up.
    return std::make_pair([&map, off] { nodeCount(map) += off; },
                          [&map, off] { nodeCount(map) -= off; });
  };
  const struct {
    const char *what;
    std::pair<std::function<void()>, std::function<void()>> damage;  // apply, mend
    const char *reason;
  } cases[] = {
      {"kind names counted one more", counted(m->kindIds, 1), "text beyond the file"},
      {"K's sub-kind names counted one fewer", counted(m->subKindIds.at(k), -1),
       "kind id out of range"},
      {"L's empty sub-kind names counted as one", counted(m->subKindIds.at(l), 1),
       "text beyond the file"},
      {"kind series counted one fewer", counted(m->kindSeries, -1), "unexpected tracking level"},
      {"pending times counted one more", counted(m->pendingTimes, 1), "cut short"},
      {"two kinds sharing a series",
       {[&] { m->kindSeries.at(l) = m->kindSeries.at(k); }, [&] { m->kindSeries.at(l) = lSerie; }},
       "one series filed twice"},
      {"a kind above the kind counter",
       {[&] { m->lastKind = k; }, [&] { m->lastKind = l; }},
       "kind id above the last issued"},
      {"a series of another delta",
       {[&] { kSerie.delta = 30; }, [&] { kSerie.delta = 60; }},
       "series delta other than the store's"},
      {"a series outside its folder",
       {[&] { kSerie.path = ShmPath("/elsewhere/257"); }, [&] { kSerie.path = kFolder; }},
       "not its folder in the store"},
      {"a name with a NUL, which the file cuts",
       {[&] { m->kindIds.emplace(ShmString("M\0x", 3), l); },
        [&] { m->kindIds.erase(ShmString("M\0x", 3)); }},
       "kind names differ from the store's"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each save must fail, name the file left as it was and the reader's reason, and keep the file
    // byte for byte.
    c.damage.first();
    EXPECT_FALSE(m->save(test::noStore()));
    const std::string error = m->saveError();
    EXPECT_NE(error.find("manager.ser left as it was"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(readFile(dir / "manager.ser"), good);
    c.damage.second();
  }

  double v[3];
  // After every refused save, the folded, pending and kind values are all still in the segment.
  EXPECT_EQ(m->getTimedValuesSubKind(a, t, 60, 1, v), 1);
  EXPECT_EQ(v[0], 2.0);
  EXPECT_EQ(m->getTimedValuesSubKind(b, t + 120, 60, 1, v), 1);
  EXPECT_EQ(v[0], 3.0);
  EXPECT_EQ(m->getTimedValuesKind(k, t + 60, 60, 1, v), 1);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(m->checkInvariants(), "");
  // Once every damage is mended, saving succeeds again.
  EXPECT_TRUE(m->save(test::noStore())) << m->saveError();
}

}  // namespace
}  // namespace tarn
