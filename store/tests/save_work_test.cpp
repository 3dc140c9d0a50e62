// What a save writes: nothing when nothing changed, and one folder sync per
// folder for a batch of files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/fault_injection.h"
#include "platform/files.h"
#include "store/StorePlace.h"
#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kJan2008 = 1199145600;

// The file's inode: a file replaced whole gets a new one.
ino_t inodeOf(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SaveWorkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    attachtest::removeKernelObjects(store.str());
    attachtest::removeKernelObjects(dir / "copy");
  }
  TempFolder dir;
  StorePath store{dir / "store"};
};

TEST_F(SaveWorkTest, AReleaseWithNothingChangedWritesNothing) {
  const std::string file = dir / "store/manager.ser";
  Kind k;
  {
    ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
    k = m->registerKind("K", 0);
    m->setTimedValueKind(k, kJan2008, 1.5);
  }
  const ino_t first = inodeOf(file);
  ASSERT_NE(first, 0u);
  {
    ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
    double v;
    m->getTimedValuesKind(k, kJan2008, kDelta, 1, &v);
    EXPECT_EQ(v, 1.5);
  }
  EXPECT_EQ(inodeOf(file), first) << "a read changes nothing to save";
  {
    ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
    m->registerKind("L", 0);
  }
  EXPECT_NE(inodeOf(file), first) << "a registration is saved";

  // The same files in another folder name the old one: saved anew.
  boost::filesystem::create_directories(dir / "copy");
  boost::filesystem::copy_file(file, dir / "copy/manager.ser");
  const ino_t copied = inodeOf(dir / "copy/manager.ser");
  { ManagerPtr m = Manager::getInstance((dir / "copy").c_str(), kDelta); }
  EXPECT_NE(inodeOf(dir / "copy/manager.ser"), copied);
  EXPECT_NE(attachtest::readAll(dir / "copy/manager.ser").find(dir / "copy"), std::string::npos);
}

// A series path the segment holds is only compared: one that is not its id's
// folder in the store this process opened (a stray write, say) steers no
// block anywhere, and the save says so.
TEST_F(SaveWorkTest, ASeriesPathOtherThanItsFolderSteersNoWrite) {
  ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
  const Kind k = m->registerKind("K", 0);
  m->setTimedValueKind(k, kJan2008, 1.5);
  {
    ShmLock lock;
    m->kindSeries[k]->path = ShmPath((dir / "elsewhere/series/257").c_str());
    EXPECT_FALSE(m->save(StorePlace::openedOrNone()));
    EXPECT_NE(m->saveError().find("is not a series folder of the store"), std::string::npos)
        << m->saveError();
    m->kindSeries[k]->path = m->seriePath(k.id);
  }
  EXPECT_FALSE(boost::filesystem::exists(dir / "elsewhere"));
}

TEST(FolderSyncs, EachFolderWaitsOnceAndNestedBatchesHandTheirsOn) {
  TempFolder dir;
  const std::string a = dir / "a", b = dir / "b";
  const char bytes[] = "x";
  const FilePart part{bytes, 1};
  FolderSyncs outer;
  {
    FolderSyncs inner;
    replaceFile(a, "1", &part, 1);
    replaceFile(a, "2", &part, 1);
    replaceFile(b, "1", &part, 1);
    EXPECT_EQ(inner.waiting(), 2u);
    inner.sync();
    EXPECT_EQ(inner.waiting(), 0u);
  }
  EXPECT_EQ(outer.waiting(), 2u) << "the inner batch's folders";
  replaceFile(b, "2", &part, 1);
  EXPECT_EQ(outer.waiting(), 2u);
  outer.sync();
  EXPECT_EQ(outer.waiting(), 0u);
  for (const std::string &f : {a + "/1", a + "/2", b + "/1", b + "/2"})
    EXPECT_EQ(attachtest::readAll(f), "x") << f;
}

}  // namespace
}  // namespace tarn
