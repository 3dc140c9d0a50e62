// What tarnConsole says when a store cannot be had because of what others
// left or hold: a delta no store can keep, its folder open under another
// spelling, a link in place of its file, another user's kernel object.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "ConsoleCase.h"
#include "StoreSession.h"
#include "platform/names.h"

namespace tarn_test {
namespace {

// Returns an empty string when the file cannot be opened, so a missing file and an empty one read
// alike.
std::string readFile(const std::string &path) {
  std::string bytes;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

// Checks all of stdout, requires stderr to be empty, and checks the exit status.
void expectRun(const std::vector<std::string> &args, const std::string &cwd,
               const std::string &output, int status) {
  const ConsoleResult r = runConsole(args, cwd, "UTC");
  EXPECT_EQ(r.out, output);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, status);
}

TEST(ConsoleNeighbours, DeltaBeyondTheRangeIsRefusedAndLeavesTheFolderAlone) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  // The refused delta must fail before anything is made on disk, as the next check shows.
  expectRun({"-p", store, "-d", "400000000000000", "--ping"}, cwd.path(),
            "exception during get instance: delta 400000000000000 out of range: at most "
            "281474976710655, so that a block of 32768 slots spans a representable time\n",
            254);
  // No folder is left behind, and a ping with the default delta then makes the store normally.
  EXPECT_FALSE(fileExists(store));
  expectRun({"-p", store, "--ping"}, cwd.path(),
            "instance obtained for " + store + ", 60\nping ok\n", 0);
}

TEST(ConsoleNeighbours, FolderOpenUnderAnotherSpellingIsRefusedUntilItIsLetGo) {
  TempFolder cwd;
  // The process id keeps the relative name from clashing with other runs; the holder opens the
  // folder by its absolute path while the console gets the relative one from cwd.
  const std::string name = "nb" + std::to_string(::getpid());
  {
    // While the holder is alive, the console's relative spelling is refused; once the block ends,
    // the same spelling is accepted.
    StoreSession holder(cwd / name, 60);
    expectRun({"-p", name, "--ping"}, cwd.path(),
              "exception during get instance: store folder \"" + name + "\" is open as \"" +
                  (cwd / name) +
                  "\" by another process; one folder is open under one path at a "
                  "time\n",
              254);
  }
  expectRun({"-p", name, "--ping"}, cwd.path(), "instance obtained for " + name + ", 60\nping ok\n",
            0);
}

// Once, another user's link in place of "manager.ser" made a ping of root
// write over the file it pointed at.
TEST(ConsoleNeighbours, LinkInPlaceOfTheStoreFileIsRefusedAndItsTargetKept) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  writeFile(cwd / "precious", "keep me");
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  // The link stands where the store file would be and points at a file of the test's own.
  ASSERT_EQ(::symlink((cwd / "precious").c_str(), (store + "/manager.ser").c_str()), 0);
  const ConsoleResult r = runConsole({"-p", store, "--ping"}, cwd.path(), "UTC");
  EXPECT_EQ(r.out.find("exception during get instance: "), 0u) << r.out;
  EXPECT_NE(r.out.find("\"" + store + "/manager.ser\" is a symbolic link"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 254);
  // The target's bytes must be unchanged after the refused ping.
  EXPECT_EQ(readFile(cwd / "precious"), "keep me");
}

TEST(ConsoleNeighbours, AnotherUsersMutexIsNamedWithItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's object needs root";
  // Takes the first uid from 54321 upward that has no account, so the object's owner is no known
  // user.
  uid_t uid = 54321;
  while (::getpwuid(uid)) ++uid;
  TempFolder cwd;
  const std::string store = cwd / "store";
  // The path of the kernel object the console would use for this store's mutex.
  const std::string object = posixObjectPath(ShmContext::mutexName(store.c_str()).c_str());
  // O_EXCL makes the test create the object itself, and fail if one is already there.
  const int fd = ::open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Giving the object to another user needs root, which is why the test is skipped otherwise.
  ASSERT_EQ(::fchown(fd, uid, uid), 0);
  ::close(fd);
  expectRun({"-p", store, "--ping"}, cwd.path(),
            "exception during get instance: shared object \"" + object + "\" belongs to user " +
                std::to_string(uid) + ", not to us\n",
            254);
  ::unlink(object.c_str());
  // With the foreign object gone, the same store opens and pings normally.
  expectRun({"-p", store, "--ping"}, cwd.path(),
            "instance obtained for " + store + ", 60\nping ok\n", 0);
}

}  // namespace
}  // namespace tarn_test
