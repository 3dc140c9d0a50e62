// tarnConsole on a disk that really fills up: a small tmpfs of the test's own.
// Skipped where the test may not mount one.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "ConsoleProcess.h"
#include "StoreSession.h"
#include "platform/names.h"
#include "store/Types.h"

namespace tarn_test {
namespace {

const std::string kHeader = "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>\n";
// 2008-01-15 14:30 UTC; the second import's values lie 8, 16 and 24 weeks
// later, each in a block of its own (a block spans 32768 minutes, 22.75 days).
constexpr std::int64_t kJan15 = 1200407400;
constexpr std::int64_t kWeek = 7 * 86400;

// A tmpfs mounted at a folder for the scope and unmounted at its end however
// the test ends; the kernel objects of the store on it go too.
class SmallDisk {
 public:
  SmallDisk(std::string folder, const std::string &size) : folder_(std::move(folder)) {
    if (::mkdir(folder_.c_str(), 0700) != 0) {
      error_ = errno;
      return;
    }
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallDisk() {
    ::unlink(posixObjectPath(ShmContext::mutexName(store().c_str()).c_str()).c_str());
    ::unlink(posixObjectPath(ShmContext::segmentName(store().c_str()).c_str()).c_str());
    // Detached even while something is still open on it.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;

  int error() const { return error_; }
  bool resize(const std::string &size) {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  std::string store() const { return folder_ + "/store"; }

 private:
  std::string folder_;
  bool mounted_ = false;
  int error_ = 0;
};

// Every regular file below folder, by its path relative to it, with its bytes.
std::map<std::string, std::string> filesBelow(const std::string &folder) {
  std::map<std::string, std::string> files;
  for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
    if (!boost::filesystem::is_regular_file(it->path())) continue;
    std::ifstream in(it->path().string(), std::ios::binary);
    files[it->path().string().substr(folder.size())] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The second import cannot be saved on the full disk: the console says why and
// exits 251, tarn says so on stderr, and every file of the first import is
// still there byte for byte, with no new file left half made. Once the disk
// has room, the next user takes the values over and saves both imports.
TEST(ConsoleFullDisk, SaveOnAFullDiskKeepsThePreviousGenerationWhole) {
  TempFolder cwd;
  SmallDisk disk(cwd / "disk", "600k");
  if (disk.error() == EPERM) GTEST_SKIP() << "no permission to mount a tmpfs";
  ASSERT_EQ(disk.error(), 0) << std::strerror(disk.error());
  const std::string store = disk.store();

  writeFile(cwd / "a.csv", kHeader + "EURUSD,20080115,143000,1.4700,1.4710,1.4690,1.4705\n");
  const ConsoleResult first = runConsole({"-p", store, "-i", "a.csv"}, cwd.path(), "UTC");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::map<std::string, std::string> saved = filesBelow(store);
  ASSERT_EQ(saved.count("/manager.ser"), 1u);

  // Three blocks of 256 KiB do not fit beside the first import's.
  writeFile(cwd / "b.csv", kHeader +
                               "EURUSD,20080311,143000,1.5400,1.5410,1.5390,1.5405\n"
                               "EURUSD,20080506,143000,1.5500,1.5510,1.5490,1.5505\n"
                               "EURUSD,20080701,143000,1.5600,1.5610,1.5590,1.5605\n");
  const ConsoleResult second = runConsole({"-p", store, "-i", "b.csv"}, cwd.path(), "UTC");
  const std::string expected =
      "instance obtained for " + store + ", 60\nopened b.csv\nimported 3 values\nstore not saved: ";
  EXPECT_EQ(second.out.substr(0, expected.size()), expected) << second.out;
  EXPECT_NE(second.out.find("No space left on device\n", expected.size()), std::string::npos)
      << second.out;
  EXPECT_EQ(second.status, 251);
  EXPECT_NE(second.err.find("tarn: saving the store at " + store + " failed"), std::string::npos)
      << second.err;

  const std::map<std::string, std::string> after = filesBelow(store);
  for (const auto &file : saved) {
    // manager.ser and the block files; the lock file holds no values.
    if (file.first.size() < 4 || file.first.compare(file.first.size() - 4, 4, ".ser") != 0)
      continue;
    const auto found = after.find(file.first);
    ASSERT_NE(found, after.end()) << file.first;
    EXPECT_TRUE(found->second == file.second) << file.first << " changed";
  }
  for (const auto &file : after) {
    EXPECT_EQ(file.first.find(".tmp"), std::string::npos) << file.first << " left behind";
  }

  ASSERT_TRUE(disk.resize("8m"));
  const ConsoleResult next = runConsole({"-p", store, "--ping"}, cwd.path(), "UTC");
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.err.find("taken over"), std::string::npos) << next.err;
  {  // let go of before the disk is unmounted
    StoreSession session(store, 60);
    EXPECT_EQ(session.values(session.subKind("EURUSD", "test"), kJan15, 8 * kWeek, 4),
              (std::vector<double>{1.4705, 1.5405, 1.5505, 1.5605}));
  }
}

}  // namespace
}  // namespace tarn_test
