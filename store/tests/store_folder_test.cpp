// The store folder against what others may put in it: links in place of its
// files and folders, and the lock that keeps it to one segment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "store/Report.h"
#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::readAll;
using attachtest::ScratchDir;
using attachtest::StorePath;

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
void replaceByLink(const ScratchDir &dir, const std::string &part) {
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
    ScratchDir dir;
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
  ScratchDir dir;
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
  ScratchDir dir;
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

}  // namespace
}  // namespace tarn
