// The store folder against what others may put in it: links in place of its
// files and folders, and the lock that keeps it to one segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/names.h"
#include "shm/HeapJournal.h"
#include "shm/ShmHeap.h"
#include "store/Report.h"
#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::readAll;
using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kJan2008 = 1199145600;
const char kBlockFile[] = "2007_12_11_03_12_00.ser";  // the block of kJan2008 at delta 60

using attachtest::errorText;

std::vector<std::string> g_reports;
void keepReport(const char *line) {
  g_reports.push_back(line);
}

bool anyReportHas(const std::string &text) {
  for (const std::string &line : g_reports)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Every file and folder below a folder, each file by its size and a hash of
// its bytes, links not followed: what must stay as it was.
std::map<std::string, std::string> snapshot(const std::string &folder) {
  std::map<std::string, std::string> found;
  for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().string().substr(folder.size());
    if (boost::filesystem::is_regular_file(it->symlink_status())) {
      const std::string bytes = readAll(it->path().string());
      found[name] = std::to_string(bytes.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>()(bytes));
    } else {
      found[name] = "folder";
    }
  }
  return found;
}

// Moves store/part to elsewhere/part and leaves a link to it in its place.
void replaceByLink(const TempFolder &dir, const std::string &part) {
  const std::string from = dir / ("store/" + part), to = dir / ("elsewhere/" + part);
  boost::filesystem::create_directories(boost::filesystem::path(to).parent_path());
  boost::filesystem::rename(from, to);
  ASSERT_EQ(::symlink(to.c_str(), from.c_str()), 0);
}

enum class Outcome {
  kRefused,    // getInstance fails, naming the link
  kNotSaved,   // the session runs, its save fails, naming the link
  kReplaced,   // the link gives way to a real file
  kLeftAlone,  // the link stays, and what it should have received stays put
};

// A saved store with kind 257 holding 1.5 at kJan2008 (its block file in
// series/257) and an unknown series folder, series/999; then one part of it is
// swapped for a link to a copy outside. A session of the store writes at
// kJan2008 + 60 and lets go: neither the copy nor anything else outside the
// store folder may change, and the link is refused or replaced.
TEST(StoreFolderLinks, ALinkInTheStoreFolderIsNeverFollowed) {
  const struct {
    const char *part;
    Outcome outcome;
  } cases[] = {
      {"manager.ser", Outcome::kRefused},
      {"manager.lock", Outcome::kRefused},
      {"series", Outcome::kNotSaved},
      {"series/257", Outcome::kNotSaved},
      {"series/257/2007_12_11_03_12_00.ser", Outcome::kReplaced},
      {"aside", Outcome::kLeftAlone},
  };
  setReportSinkForTesting(&keepReport);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.part);
    g_reports.clear();
    TempFolder dir;
    StorePath store(dir / "store");
    {
      ManagerPtr m = Manager::getInstance(store.c_str(), 60);
      m->setTimedValueKind(m->registerKind("K", 0), kJan2008, 1.5);
    }
    ASSERT_TRUE(boost::filesystem::exists(dir / "store/series/257/" + kBlockFile));
    boost::filesystem::create_directories(dir / "store/series/999");
    boost::filesystem::create_directories(dir / "store/aside");
    replaceByLink(dir, c.part);
    const auto outside = snapshot(dir / "elsewhere");
    const std::string link = dir / ("store/" + std::string(c.part));

    ManagerPtr m;
    const std::string error = errorText([&] { m = Manager::getInstance(store.c_str(), 60); });
    if (c.outcome == Outcome::kRefused) {
      EXPECT_NE(error.find("\"" + link + "\" is a symbolic link"), std::string::npos) << error;
      EXPECT_EQ(g_shmContext, nullptr);
    } else {
      ASSERT_EQ(error, "<no error>");
      m->setTimedValueKind(Kind(257), kJan2008 + 60, 2.5);
      m.reset();
      const std::string saveError = Manager::takeReleaseError();
      if (c.outcome == Outcome::kNotSaved) {
        EXPECT_NE(saveError.find("\"" + link + "\" is a symbolic link"), std::string::npos)
            << saveError;
      } else {
        EXPECT_EQ(saveError, "");
      }
    }
    EXPECT_EQ(snapshot(dir / "elsewhere"), outside);
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.outcome != Outcome::kReplaced);
    if (c.outcome == Outcome::kLeftAlone) {
      EXPECT_TRUE(boost::filesystem::is_directory(dir / "store/series/999"));
      EXPECT_TRUE(anyReportHas("left in place")) << "the unknown series was to go aside";
    }
  }
  setReportSinkForTesting(nullptr);
}

// Holders that agree on the first line of the record share the lock file;
// one with another key is refused, told their record, until they have gone.
TEST(StoreFolderLock, OneKeyAtATime) {
  TempFolder dir;
  const std::string folderPath = dir / "store";
  const int folder = openOwnFolder(folderPath);
  std::string theirs;
  const int first = joinLockFile(folder, folderPath, "lock", "one\nfirst\n", &theirs);
  const int second = joinLockFile(folder, folderPath, "lock", "one\nsecond\n", &theirs);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(joinLockFile(folder, folderPath, "lock", "two\nthird\n", &theirs), -1);
  EXPECT_EQ(theirs, "one\nfirst\n");
  ::close(first);
  theirs.clear();
  EXPECT_EQ(joinLockFile(folder, folderPath, "lock", "two\nthird\n", &theirs), -1)
      << "a holder is left";
  EXPECT_EQ(theirs, "one\nfirst\n");
  ::close(second);
  const int third = joinLockFile(folder, folderPath, "lock", "two\nthird\n", &theirs);
  ASSERT_GE(third, 0);
  EXPECT_EQ(readAll(folderPath + "/lock"), "two\nthird\n");
  EXPECT_EQ(joinLockFile(folder, folderPath, "lock", "one\nfirst\n", &theirs), -1);
  ::close(third);
  ::close(folder);
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// One relative spelling from two working directories names one segment but
// two folders: while the store of one is open, or left over, in the segment,
// the other is refused with both folders named, and neither folder changes.
TEST(StoreFolderIdentity, OneSpellingFromAnotherDirectoryIsRefused) {
  TempFolder dir;
  const std::string a = dir / "a", b = dir / "b";
  boost::filesystem::create_directories(a);
  boost::filesystem::create_directories(b);
  // Relative and unique to this test: its segment is named by the spelling.
  const std::string spelt = "store-identity-" + std::to_string(::getpid());
  const std::string attach = "attach " + spelt + " 60";
  struct Cleanup {
    std::string path;
    ~Cleanup() { attachtest::removeKernelObjects(path); }
  } cleanup{spelt};

  attachtest::HelperProcess holder(b);
  holder.ok(attach);
  holder.ok("nosync");
  ASSERT_EQ(holder.number("kind K 0"), 257);
  holder.ok("setk 257 600 0x1p+0");
  const auto before = snapshot(b + "/" + spelt);

  for (const bool leftOver : {false, true}) {
    SCOPED_TRACE(leftOver ? "left over" : "held");
    if (leftOver) holder.kill9();
    attachtest::HelperProcess other(a);
    const std::string refused = other.call(attach);
    EXPECT_NE(refused.find("is open for the folder \"" + b + "/" + spelt + "\", not \"" + a + "/" +
                           spelt + "\""),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("open it as \"" + spelt + "\" from \"" + b + "\""), std::string::npos)
        << refused;
    EXPECT_FALSE(boost::filesystem::exists(a + "/" + spelt)) << "nothing made in its folder";
    EXPECT_EQ(snapshot(b + "/" + spelt), before);
  }

  // Its own directory takes the left-over store over and saves it there; then
  // the spelling is free for the other directory's folder.
  {
    attachtest::HelperProcess owner(b);
    owner.ok(attach);
    EXPECT_EQ(owner.call("getk 257 600 60 1"), "ok 0x1p+0");
    EXPECT_EQ(owner.finish(), 0);
  }
  EXPECT_TRUE(boost::filesystem::exists(b + "/" + spelt + "/manager.ser"));
  attachtest::HelperProcess other(a);
  other.ok(attach);
  EXPECT_EQ(other.call("getk 257 600 60 1"), "error wrong kind or subKind");
  EXPECT_EQ(other.finish(), 0);
}

// A store of folder b/<spelt> with kind 257 holding 1 at 600 in shared
// memory only, then one change, then the next opener.
struct FolderScene {
  std::string a, b, spelt;
  std::string folder() const { return b + "/" + spelt; }
  std::string journal() const {
    return posixObjectPath(ShmContext::journalName(spelt.c_str()).c_str());
  }
  std::string segment() const {
    return posixObjectPath(ShmContext::segmentName(spelt.c_str()).c_str());
  }
};

void xorByte(const std::string &file, std::size_t offset, unsigned char mask) {
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << file;
  unsigned char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  byte ^= mask;
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// A restore from a backup: the same path, a new inode.
void replaceByCopy(const FolderScene &s) {
  boost::filesystem::copy(s.folder(), s.folder() + ".copy",
                          boost::filesystem::copy_options::recursive);
  boost::filesystem::remove_all(s.folder());
  boost::filesystem::rename(s.folder() + ".copy", s.folder());
}

// Both paths named, and the way out that works.
std::string otherFolderRefusal(const FolderScene &s) {
  return "is open for the folder \"" + s.folder() + "\", not \"" + s.a + "/" + s.spelt +
         "\": one path names one store at a time; open it as \"" + s.spelt + "\" from \"" + s.b +
         "\"";
}

enum class Then {
  kOpens,    // with its value, saved into the folder there now; `said` on stderr
  kRefused,  // attach answers an error holding `said`
  kDropped,  // opens from its files, without the value; `said` on stderr
};

// Each row must hold of the store whatever the folder record beside its
// segment says: no path is locked out by it, another folder is refused with
// the way out, another spelling gets the Manager's own refusal, and a reset
// is said.
TEST(StoreFolderIdentity, FolderRecordAgainstTheNextOpener) {
  const struct {
    const char *what;
    bool leftOver;  // every holder killed before the change
    void (*change)(const FolderScene &);
    bool fromA;            // the opener works in a, else in b
    const char *spelling;  // the opener's suffix to the spelling; the holder's is ":"
    Then then;
    std::string (*said)(const FolderScene &);
  } cases[] = {
      {"the folder replaced by a copy of itself", true, replaceByCopy, false, ":", Then::kOpens,
       [](const FolderScene &s) {
         return "is gone or was replaced; what it held goes into the folder \"" + s.folder() +
                "\" there now";
       }},
      {"the folder deleted", true,
       [](const FolderScene &s) { boost::filesystem::remove_all(s.folder()); }, false, ":",
       Then::kOpens,
       [](const FolderScene &s) {
         return "is gone or was replaced; what it held goes into the folder \"" + s.folder() +
                "\" there now";
       }},
      {"one byte of the recorded inode changed", true,
       [](const FolderScene &s) { xorByte(s.journal(), HeapJournal::kFolderOffset + 8, 0x10); },
       false, ":", Then::kOpens,
       [](const FolderScene &) { return std::string("is damaged and is ignored"); }},
      {"the folder replaced while its holder lives", false, replaceByCopy, false, ":",
       Then::kRefused,
       [](const FolderScene &s) {
         return "store folder \"" + s.folder() + "\" was replaced while processes held its store";
       }},
      {"another folder of the spelling, left over", true, nullptr, true, ":", Then::kRefused,
       otherFolderRefusal},
      {"another folder of the spelling, held", false, nullptr, true, ":", Then::kRefused,
       otherFolderRefusal},
      // ":" is spelt "3a" in the segment's name.
      {"another spelling of the segment's name, held", false, nullptr, false, "3a", Then::kRefused,
       [](const FolderScene &) {
         return std::string("error manager already exists with different path");
       }},
      {"the root word cleared", true,
       [](const FolderScene &s) {
         const int fd = ::open(s.segment().c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         const std::uint32_t zero = 0;
         ASSERT_EQ(::pwrite(fd, &zero, sizeof zero, offsetof(ShmHeapHeader, rootObject)), 4);
         ::close(fd);
       },
       false, ":", Then::kDropped,
       [](const FolderScene &) {
         return std::string(
             "was dropped (its root object is gone); the store opens from its files, without "
             "what was written since they were saved");
       }},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    FolderScene s{dir / "a", dir / "b",
                  "folder-record-" + std::to_string(::getpid()) + "-" + std::to_string(++n)};
    boost::filesystem::create_directories(s.a);
    boost::filesystem::create_directories(s.b);
    struct Cleanup {
      std::string path;
      ~Cleanup() { attachtest::removeKernelObjects(path); }
    } cleanup{s.spelt + ":"};
    const std::string spelt = s.spelt + ":", opened = s.spelt + c.spelling;
    s.spelt = spelt;

    attachtest::HelperProcess holder(s.b);
    holder.ok("attach " + spelt + " 60");
    holder.ok("nosync");
    ASSERT_EQ(holder.number("kind K 0"), 257);
    holder.ok("setk 257 600 0x1p+0");
    if (c.leftOver) holder.kill9();
    if (c.change) c.change(s);
    if (::testing::Test::HasFatalFailure()) return;

    const std::string from = c.fromA ? s.a : s.b, errors = dir / "stderr";
    attachtest::HelperProcess next(from);
    next.ok("stderr " + errors);
    const std::string reply = next.call("attach " + opened + " 60");
    const std::string said = c.said(s);
    if (c.then == Then::kRefused) {
      EXPECT_NE(reply.find(said), std::string::npos) << reply;
      EXPECT_EQ(reply.compare(0, 6, "error "), 0) << reply;
      continue;
    }
    if (reply != "ok") {
      ADD_FAILURE() << reply;
      continue;
    }
    const std::string value = next.call("getk 257 600 60 1");
    ASSERT_EQ(next.finish(), 0);
    EXPECT_NE(readAll(errors).find(said), std::string::npos) << readAll(errors);
    if (c.then == Then::kDropped) {
      EXPECT_EQ(value, "error wrong kind or subKind");
      continue;
    }
    EXPECT_EQ(value, "ok 0x1p+0");
    // Saved into the folder at the path now: it opens from its files.
    attachtest::HelperProcess again(from);
    again.ok("attach " + opened + " 60");
    EXPECT_EQ(again.call("getk 257 600 60 1"), "ok 0x1p+0");
    EXPECT_EQ(again.finish(), 0);
  }
}

}  // namespace
}  // namespace tarn
