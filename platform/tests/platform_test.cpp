// The platform layer against real processes: named objects shared, handed on
// and given back across fork()ed and exec()ed processes, as the segment layer
// relies on.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/names.h"
#include "platform/win.h"

namespace {

// Every name a test makes starts with this, so that what a run leaves behind
// can be found (and removed) at its end.
std::string runPrefix() {
  // The pid in the prefix keeps two runs at once apart. Called in a fork()ed child it would give
  // the child's pid, so every name a test shares with a child is built in the parent before the
  // fork and captured.
  return "Global\\tarnplatformtest_" + std::to_string(getpid()) + "_";
}

// The plain static counter makes each name in a run distinct. For example, the third call with
// "mutex" in process 1234 gives "Global\\tarnplatformtest_1234_3_mutex". It is only called from
// test bodies on the main thread.
std::string uniqueName(const char *what) {
  static int counter = 0;
  return runPrefix() + std::to_string(++counter) + "_" + what;
}

// Presence of the object's file under /dev/shm is the test's only view of whether a name still
// exists. F_OK asks about existence, not permission.
bool exists(const std::string &name) {
  return access(posixObjectPath(name.c_str()).c_str(), F_OK) == 0;
}

std::vector<std::string> leftovers() {
  std::vector<std::string> found;
  // posixObjectName returns a leading "/" that directory entries lack, so it is dropped before
  // comparing. The shortening test expects a shortened long name to keep its beginning, which lets
  // this prefix still match long-named leftovers.
  const std::string prefix = posixObjectName(runPrefix().c_str()).substr(1);
  if (DIR *dir = opendir("/dev/shm")) {
    while (dirent *entry = readdir(dir))
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
        found.push_back(entry->d_name);
    closedir(dir);
  }
  return found;
}

// A run must leave nothing in /dev/shm; what it left is reported, then removed.
class NoLeftovers : public ::testing::Environment {
 public:
  // Runs once, after every test. Each match becomes a failure and is then unlinked, with the "/"
  // that shm_unlink wants put back, so one leaky test cannot leave files for later runs.
  void TearDown() override {
    for (const std::string &name : leftovers()) {
      ADD_FAILURE() << "left in /dev/shm: " << name;
      shm_unlink(("/" + name).c_str());
    }
  }
};
::testing::Environment *const g_noLeftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

// The page size from sysconf is the unit the tests use for sizes, offsets and the expected
// RegionSize values.
SIZE_T pageSize() {
  return static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
}

// Where the tests map views: free in a fresh process, as the segment's base is.
char *const kBase = reinterpret_cast<char *>(0x40000000);

// One-way wake-up between processes (and threads).
class Signal {
 public:
  // The pipe is made in the parent before forkChild, so both processes share it. O_CLOEXEC keeps
  // it out of an exec()ed image. Each post writes one byte and each wait consumes one, so posts
  // made before the matching wait are not lost.
  Signal() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Signal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  // A failed write is ignored here; the waiting side then times out and fails its own check.
  void post() {
    char c = 1;
    ssize_t written = write(fds_[1], &c, 1);
    (void)written;
  }
  // The 20 s default is shorter than waitChild's 25 s. A child stuck on a wait therefore fails its
  // CHILD_CHECK and exits before it would be killed. The result is false on timeout or if no byte
  // could be read.
  bool wait(int milliseconds = 20000) {
    pollfd p{fds_[0], POLLIN, 0};
    char c;
    return poll(&p, 1, milliseconds) == 1 && read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A check inside a child process: reports and ends the child's body.
#define CHILD_CHECK(condition)                                                                  \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "child %d: check failed at line %d: %s (last error %u)\n", getpid(), \
                   __LINE__, #condition, GetLastError());                                       \
      return 1;                                                                                 \
    }                                                                                           \
  } while (0)

// Runs body in a fork()ed child whose exit status is body's result.
pid_t forkChild(const std::function<int()> &body) {
  // Anything still buffered in stdio would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // 99 is the status when body throws, since the catch leaves code untouched.
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    // _exit, not exit, so the child runs none of the atexit functions or static destructors it
    // inherited from the test process.
    _exit(code);
  }
  return pid;
}

// Chosen so exitCode can tell a timed-out child apart from any real wait status.
constexpr int kTimedOut = -1;

// The child's wait status; a child that overstays is killed (kTimedOut).
int waitChild(pid_t pid, int seconds = 25) {
  // Polls every 5 ms with WNOHANG until the deadline. An overdue child is killed and then reaped,
  // so it does not stay a zombie.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Yields -1 for a timeout or for a child ended by a signal, and the exit code otherwise. A child
// killed mid-check therefore never reads as success.
int exitCode(int status) {
  return status != kTimedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// INVALID_HANDLE_VALUE asks for a section backed by no file. The default SEC_RESERVE leaves its
// pages reserved until VirtualAlloc commits them, as the section tests show. Only the low size
// word is passed, and an empty name makes an unnamed section.
HANDLE createSection(const std::string &name, SIZE_T bytes,
                     DWORD protect = PAGE_READWRITE | SEC_RESERVE) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, static_cast<DWORD>(bytes),
                            name.empty() ? nullptr : name.c_str());
}

// A size of 0 maps the whole section, and a null base lets the layer choose where. Both calls in
// the tests rely on this.
LPVOID mapAt(HANDLE section, char *base, SIZE_T bytes = 0) {
  return MapViewOfFileEx(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes, base);
}

// VirtualQuery returns the bytes it filled; anything less than the whole struct means the address
// was not described.
MEMORY_BASIC_INFORMATION query(const void *address) {
  MEMORY_BASIC_INFORMATION info{};
  EXPECT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info);
  return info;
}

// Whether the process has anything mapped at the page of address.
bool mapped(void *address) {
  // msync fails with ENOMEM when the range is not mapped, so its success tells whether the page is
  // mapped. Callers pass page-aligned addresses, as msync requires.
  return msync(address, pageSize(), MS_ASYNC) == 0;
}

// ---------------------------------------------------------------------------

TEST(PosixObjectNameTest, ShortNamesKeepTheirCharactersWithDotsForBackslashes) {
  // Backslash becomes a dot and a "/" is put in front; otherwise the name is kept character for
  // character.
  EXPECT_EQ(posixObjectName("Global\\tarnshma_c3a5ctemp5ctarn_40000000_08000000.lck"),
            "/Global.tarnshma_c3a5ctemp5ctarn_40000000_08000000.lck");
  // A name of exactly NAME_MAX characters is the longest one kept unchanged, even though the "/"
  // makes the result one longer.
  const std::string longest(NAME_MAX, 'a');
  EXPECT_EQ(posixObjectName(longest.c_str()), "/" + longest);
  EXPECT_EQ(posixObjectPath("Global\\x"), "/dev/shm/Global.x");
}

TEST(PosixObjectNameTest, LongNamesAreShortenedTheSameWayEverywhere) {
  // A stem of over 300 characters forces the shortening for both suffixes.
  const std::string stem = "Global\\tarnshma_" + std::string(300, 'e') + "_40000000_08000000";
  std::string middleChanged = stem + ".lck";
  // This differs from the stem only in the middle, so a shortening that kept just the two ends
  // would merge it with names[0].
  middleChanged[150] = 'f';
  // The last two differ only in length (NAME_MAX + 1 and NAME_MAX + 2 'a's), just past the limit.
  const std::vector<std::string> names = {stem + ".lck", stem + ".mem", middleChanged,
                                          std::string(NAME_MAX + 1, 'a'),
                                          std::string(NAME_MAX + 1, 'a') + "a"};
  std::set<std::string> shortened;
  for (const std::string &name : names) {
    SCOPED_TRACE(name.size());
    const std::string posix = posixObjectName(name.c_str());
    // The size minus the leading "/" must fit NAME_MAX, and no "/" may follow the first, so the
    // result is one file directly in /dev/shm.
    EXPECT_LE(posix.size() - 1, static_cast<std::size_t>(NAME_MAX));
    EXPECT_EQ(posix[0], '/');
    EXPECT_EQ(posix.find('/', 1), std::string::npos);
    // The same characters in a different buffer must give the same result, so the shortening
    // depends on the contents only, and every process reaches one object.
    EXPECT_EQ(posix, posixObjectName(std::string(name).c_str()));
    // The last eight characters survive, so suffixes such as ".lck" and ".mem" still tell related
    // objects apart.
    EXPECT_EQ(posix.substr(posix.size() - 8), name.substr(name.size() - 8));
    shortened.insert(posix);
  }
  // All five inputs must map to distinct names; a collision would make two objects one.
  EXPECT_EQ(shortened.size(), names.size());
  EXPECT_EQ(posixObjectName(names[0].c_str()).rfind("/Global.tarnshma_eee", 0), 0u);
}

TEST(NamedObjectTest, LongNamesNameOneObjectAndGoAway) {
  // The 400 extra characters push the name through the shortening, so the mutex and section below
  // live under shortened names.
  const std::string name = uniqueName("long") + std::string(400, 'x');
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(exists(name));
  // A second create on an existing name hands back a new handle to the same object and reports
  // ERROR_ALREADY_EXISTS, not failure.
  HANDLE again = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  const std::string sectionName = name + ".mem";
  HANDLE section = createSection(sectionName, pageSize());
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE sectionAgain = createSection(sectionName, pageSize());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // The names go only when all four handles are closed: two per object.
  for (HANDLE h : {mutex, again, section, sectionAgain}) EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(exists(name));
  EXPECT_FALSE(exists(sectionName));
}

// What holds for named mutexes and sections alike.
class NamedObjectKindTest : public ::testing::TestWithParam<bool /*section*/> {
 protected:
  HANDLE create(const std::string &name) {
    // The parameter picks the kind: true makes a one-page section, false an unowned mutex.
    return GetParam() ? createSection(name, pageSize())
                      : CreateMutexA(nullptr, FALSE, name.c_str());
  }
};

// Every named object is its user's alone, whatever the umask.
TEST_P(NamedObjectKindTest, IsMode0600AndRefusedToOtherUsers) {
  const std::string name = uniqueName("private");
  // With umask 0 any mode bits the layer asked for would survive, so 0600 here shows the layer
  // sets the mode itself. The umask is restored straight after.
  mode_t oldMask = umask(0);
  HANDLE handle = create(name);
  umask(oldMask);
  ASSERT_NE(handle, nullptr);
  struct stat st;
  ASSERT_EQ(stat(posixObjectPath(name.c_str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The handle is closed before the skip, because GTEST_SKIP returns from the test body.
  if (geteuid() != 0) {
    CloseHandle(handle);
    GTEST_SKIP() << "another user's view needs root to switch users";
  }
  const uid_t nobody = 65534;
  // Another user cannot open ours...
  pid_t child = forkChild([&] {
    // setgid comes first because once the uid is dropped the process may no longer change its
    // group.
    CHILD_CHECK(setgid(nobody) == 0 && setuid(nobody) == 0);
    HANDLE theirs = create(name);
    // The other user's create must fail with ERROR_ACCESS_DENIED rather than make a new object
    // under the same name.
    CHILD_CHECK(theirs == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_ACCESS_DENIED);
    return 0;
  });
  EXPECT_EQ(exitCode(waitChild(child)), 0);
  EXPECT_TRUE(CloseHandle(handle));

  // ...and we do not take over another user's, even where root could.
  const std::string theirName = uniqueName("theirs");
  Signal made, checked;
  // Here the object belongs to the other user. made and checked keep it alive until the parent,
  // still root, has tried and been refused.
  child = forkChild([&] {
    CHILD_CHECK(setgid(nobody) == 0 && setuid(nobody) == 0);
    HANDLE theirs = create(theirName);
    CHILD_CHECK(theirs != nullptr);
    made.post();
    CHILD_CHECK(checked.wait());
    CHILD_CHECK(CloseHandle(theirs));
    return 0;
  });
  ASSERT_TRUE(made.wait());
  EXPECT_EQ(create(theirName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  checked.post();
  EXPECT_EQ(exitCode(waitChild(child)), 0);
  // After the owner closes it, its name is gone as with any other last holder.
  EXPECT_FALSE(exists(theirName));
}

// The last two holders closing at the same moment each see the other at
// first; the name must go all the same.
TEST_P(NamedObjectKindTest, LastHoldersClosingTogetherRemoveTheName) {
  // Lives in MAP_SHARED anonymous memory, so parent and children see the same atomics after fork.
  // holding counts children that have opened the object, and close is the common start signal.
  struct Start {
    std::atomic<int> holding;
    std::atomic<bool> close;
  };
  auto *start = static_cast<Start *>(
      mmap(nullptr, sizeof(Start), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(start, MAP_FAILED);
  const std::string name = uniqueName("together");
  int left = 0;
  // Twelve rounds give the close race more chances to land in the narrow window it aims at.
  for (int round = 0; round < 12; ++round) {
    // Placement new resets both fields before each round, since the children of the last round
    // have already set them.
    new (start) Start{{0}, {false}};
    // Runs in each child. Spinning on close without any system call lets both children start
    // closing as near together as possible.
    auto holder = [&] {
      HANDLE handle = create(name);
      CHILD_CHECK(handle != nullptr);
      ++start->holding;
      while (!start->close) {
      }
      CHILD_CHECK(CloseHandle(handle));
      return 0;
    };
    pid_t first = forkChild(holder);
    pid_t second = forkChild(holder);
    while (start->holding < 2) std::this_thread::yield();
    start->close = true;
    EXPECT_EQ(exitCode(waitChild(first)), 0);
    EXPECT_EQ(exitCode(waitChild(second)), 0);
    // A leftover is counted and unlinked, so the next round's creates start from no object rather
    // than find the stale one.
    if (exists(name)) {
      ++left;
      shm_unlink(posixObjectName(name.c_str()).c_str());
    }
  }
  EXPECT_EQ(left, 0) << "rounds that left the name behind";
  munmap(start, sizeof(Start));
}

INSTANTIATE_TEST_SUITE_P(MutexAndSection, NamedObjectKindTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Section" : "Mutex"; });

TEST(NamedObjectTest, DescriptorsAreCloseOnExec) {
  const std::string name = uniqueName("cloexec");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  HANDLE section = createSection(name + ".mem", pageSize());
  HANDLE unnamed = createSection("", pageSize());
  ASSERT_TRUE(mutex && section && unnamed);
  int seen = 0;
  DIR *dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  // Walks this process's descriptors and follows each link to the file it refers to.
  while (dirent *entry = readdir(dir)) {
    char target[PATH_MAX] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // The zeroed buffer and sizeof minus one keep the target NUL-terminated, since readlink does
    // not add a terminator.
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string path = target;
    // Counts descriptors on this run's named objects, plus any whose target contains
    // "tarn-section", which is how the unnamed section shows up here.
    if (path.rfind(posixObjectPath(runPrefix().c_str()), 0) != 0 &&
        path.find("tarn-section") == std::string::npos)
      continue;
    ++seen;
    EXPECT_TRUE(fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC) << path;
  }
  closedir(dir);
  // Exactly three means one descriptor for each object made above, and each was checked for
  // FD_CLOEXEC.
  EXPECT_EQ(seen, 3);
  for (HANDLE h : {mutex, section, unnamed}) EXPECT_TRUE(CloseHandle(h));
}

// ---------------------------------------------------------------------------

TEST(NamedMutexTest, FirstOpenerCreatesItAndAnotherProcessSharesIt) {
  const std::string name = uniqueName("mutex");
  // A create that left the stale value in place would then fail the ERROR_SUCCESS check below.
  SetLastError(ERROR_ALREADY_EXISTS);  // callers do not clear it first
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The parent owns the mutex before the fork; the child opens its own handle by name.
  ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);

  // The five signals step the two processes through a fixed order: parent holds, child fails to
  // take it, parent releases, child holds, parent fails, child releases.
  Signal parentHolds, childTried, parentReleased, childHolds, parentTried;
  pid_t child = forkChild([&] {
    HANDLE theirs = CreateMutexA(nullptr, FALSE, name.c_str());
    CHILD_CHECK(theirs != nullptr);
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    CHILD_CHECK(parentHolds.wait());
    // Both a zero and a 30 ms timeout must give WAIT_TIMEOUT while the other process owns it.
    CHILD_CHECK(WaitForSingleObject(theirs, 0) == WAIT_TIMEOUT);
    CHILD_CHECK(WaitForSingleObject(theirs, 30) == WAIT_TIMEOUT);
    childTried.post();
    CHILD_CHECK(parentReleased.wait());
    CHILD_CHECK(WaitForSingleObject(theirs, INFINITE) == WAIT_OBJECT_0);
    childHolds.post();
    CHILD_CHECK(parentTried.wait());
    CHILD_CHECK(ReleaseMutex(theirs));
    CHILD_CHECK(CloseHandle(theirs));
    return 0;
  });
  parentHolds.post();
  ASSERT_TRUE(childTried.wait());
  EXPECT_TRUE(ReleaseMutex(mutex));
  parentReleased.post();
  ASSERT_TRUE(childHolds.wait());
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  parentTried.post();
  EXPECT_EQ(exitCode(waitChild(child)), 0);
  // Once the child released and ended, the parent can take it again at once.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));

  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(exists(name));
  // After the last close the name is gone, so the same name now makes a fresh object, reported
  // with ERROR_SUCCESS.
  HANDLE anew = CreateMutexA(nullptr, FALSE, name.c_str());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(anew));
}

TEST(NamedMutexTest, TwoHandlesInOneProcessAreTwoHolders) {
  const std::string name = uniqueName("twice");
  HANDLE first = CreateMutexA(nullptr, FALSE, name.c_str());
  HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  Signal taken, mayRelease;
  // The holder thread owns the mutex through first while the main thread tries through second.
  std::thread holder([&] {
    EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    taken.post();
    mayRelease.wait();
    EXPECT_TRUE(ReleaseMutex(first));
  });
  ASSERT_TRUE(taken.wait());
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  mayRelease.post();
  EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(second));
  holder.join();

  EXPECT_TRUE(CloseHandle(first));
  // Closing one handle leaves the object and its name while any other handle in the process
  // remains.
  EXPECT_TRUE(exists(name));  // the second handle keeps it
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_FALSE(exists(name));
}

// The same rules for a process-local (unnamed) and a named mutex.
class MutexTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    // A null parameter gives an unnamed mutex and an empty name_. Otherwise the parameter becomes
    // the "what" part of a unique name.
    name_ = GetParam() ? uniqueName(GetParam()) : "";
    mutex_ = CreateMutexA(nullptr, FALSE, GetParam() ? name_.c_str() : nullptr);
    ASSERT_NE(mutex_, nullptr);
    // Even the unnamed create must set ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  }
  void TearDown() override {
    EXPECT_TRUE(CloseHandle(mutex_));
    // Only a named mutex has a file whose removal can be checked.
    if (GetParam()) {
      EXPECT_FALSE(exists(name_));
    }
  }
  std::string name_;
  HANDLE mutex_ = nullptr;
};

TEST_P(MutexTest, IsNotRecursiveAndOnlyItsOwnerReleasesIt) {
  ASSERT_EQ(WaitForSingleObject(mutex_, INFINITE), WAIT_OBJECT_0);
  // Waiting again on a mutex the thread already owns fails with ERROR_POSSIBLE_DEADLOCK for every
  // timeout, INFINITE included, instead of blocking or counting a second hold.
  for (DWORD wait : {DWORD{0}, DWORD{20}, INFINITE}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(mutex_, wait), WAIT_FAILED) << wait;
    EXPECT_EQ(GetLastError(), ERROR_POSSIBLE_DEADLOCK);
  }
  // Another thread can neither take the owned mutex nor release it.
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex_, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex_, 30), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex_));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(mutex_));
  // After the one release, a second fails, because the thread no longer owns it.
  EXPECT_FALSE(ReleaseMutex(mutex_));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_P(MutexTest, ThreadEndingWhileOwningAbandonsItToTheNextWaiter) {
  // Each round a thread takes the mutex and ends without releasing it. The next wait, whatever its
  // timeout, returns WAIT_ABANDONED and leaves the caller as owner, so it must release.
  for (DWORD wait : {INFINITE, DWORD{0}, DWORD{5000}}) {
    std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(mutex_, INFINITE), WAIT_OBJECT_0); });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex_, wait), WAIT_ABANDONED) << wait;
    EXPECT_TRUE(ReleaseMutex(mutex_));
    EXPECT_EQ(WaitForSingleObject(mutex_, 0), WAIT_OBJECT_0);  // usable as before
    EXPECT_TRUE(ReleaseMutex(mutex_));
  }
}

// What CLock relies on for "no system call when uncontended": a child that
// may make none (strict seccomp) locks and unlocks, then ends itself.
TEST_P(MutexTest, UncontendedWaitAndReleaseMakeNoSystemCall) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own bookkeeping makes system calls";
#endif
  // Captured in the parent so the child can show its cached id is not the one inherited across
  // fork.
  const DWORD parentThread = GetCurrentThreadId();
  pid_t child = forkChild([&] {
    const DWORD self = GetCurrentThreadId();  // fills the thread id cache
    CHILD_CHECK(self != parentThread);
    std::fflush(nullptr);
    // 77 makes the parent skip rather than fail where strict mode cannot be set.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return 77;
    bool ok = true;
    // A thousand rounds give any hidden system call many chances to be caught. Strict seccomp
    // kills the child with SIGKILL on any call besides read, write, exit and sigreturn.
    for (int i = 0; i < 1000; ++i) {
      // GetCurrentThreadId must come from the cache filled before the prctl; asking the kernel
      // would kill the child.
      ok = ok && GetCurrentThreadId() == self;
      ok = ok && WaitForSingleObject(mutex_, INFINITE) == WAIT_OBJECT_0;
      ok = ok && ReleaseMutex(mutex_);
    }
    // The raw exit call, not _exit, because _exit ends the whole process with exit_group, which
    // strict mode does not allow.
    syscall(SYS_exit, ok ? 0 : 1);  // all strict mode allows besides read/write
    // Reached only if the exit call returns.
    return 2;
  });
  int status = waitChild(child);
  if (exitCode(status) == 77) GTEST_SKIP() << "seccomp strict mode unavailable";
  // A child ended by a signal is taken as having made a forbidden system call.
  EXPECT_EQ(exitCode(status), 0) << (WIFSIGNALED(status) ? "killed: it made a system call" : "");
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, MutexTest, ::testing::Values(nullptr, "rules"),
                         [](const auto &info) { return info.param ? "Named" : "Unnamed"; });

TEST(MutexTest, RefusesWhatItDoesNotSupport) {
  // Asking for an initially owned mutex is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Both a null handle and INVALID_HANDLE_VALUE are refused by wait, release and close. Only the
  // wait's and the close's error codes are checked.
  for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    EXPECT_EQ(WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(bad));
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  HANDLE section = createSection("", pageSize());
  ASSERT_NE(section, nullptr);
  // A section handle cannot be waited on, and a mutex handle cannot be mapped; each is refused as
  // an invalid handle.
  EXPECT_EQ(WaitForSingleObject(section, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_EQ(mapAt(mutex, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_TRUE(CloseHandle(mutex));
  // A handle already closed is refused, so a double close is reported, not repeated.
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(NamedMutexTest, OwnerKilledHandsItToTheWaiter) {
  const std::string name = uniqueName("killed");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  Signal owns;
  // The child owns the mutex and then sleeps in pause() until it is killed.
  pid_t child = forkChild([&] {
    HANDLE theirs = CreateMutexA(nullptr, FALSE, name.c_str());
    CHILD_CHECK(theirs != nullptr);
    CHILD_CHECK(WaitForSingleObject(theirs, INFINITE) == WAIT_OBJECT_0);
    owns.post();
    pause();
    return 0;
  });
  ASSERT_TRUE(owns.wait());
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually waiting by then
    kill(child, SIGKILL);
  });
  // The 10 s timeout bounds the wait in case the kill went wrong. WAIT_ABANDONED means the parent
  // now owns the mutex.
  EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_ABANDONED);
  killer.join();
  waitChild(child);
  // A second thread cannot take it, which shows the parent owns it after the abandoned wait.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); }).join();  // ours now
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(exists(name));
}

// The hooks given to the fault setters below capture nothing, so they reach the test's Signal
// through this pointer. It is set before the fork, so the child's copy points at its own copy of
// the Signal, which shares the pipe.
Signal *g_creatorStopped = nullptr;

// Whether a lock request on the object of name waits in the kernel.
bool lockWaiterOn(const std::string &name) {
  struct stat st;
  // No file under the name means nothing can be waiting on it.
  if (stat(posixObjectPath(name.c_str()).c_str(), &st) != 0) return false;
  // Matches the inode field, which closes the device field with ":" and is followed by a space, so
  // inode 123 cannot match a line for 1234.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST(NamedMutexTest, CreatorDyingAloneBeforeReadyLeavesItToBeMadeAnew) {
  const std::string name = uniqueName("diedalone");
  pid_t child = forkChild([&] {
    // The hook kills the child in the middle of initialising the mutex, leaving a half-made object
    // under the name.
    setMutexInitFaultForTesting([] { raise(SIGKILL); });
    CreateMutexA(nullptr, FALSE, name.c_str());
    return 1;
  });
  int status = waitChild(child);
  // Any other ending, a timeout included, means the hook did not run as meant.
  ASSERT_TRUE(status != kTimedOut && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(exists(name));  // died halfway, as meant

  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  // Compared with the next test, which gets ERROR_ALREADY_EXISTS: here no process held the
  // half-made object, so it is made anew.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // nobody held it: a new one
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(exists(name));
}

TEST(NamedMutexTest, CreatorDyingBeforeReadyDoesNotWedgeAWaitingOpener) {
  const std::string name = uniqueName("diedwatched");
  Signal stopped;
  g_creatorStopped = &stopped;
  pid_t creator = forkChild([&] {
    // The creator stops inside initialisation and sleeps there until killed, still holding the
    // half-made object.
    setMutexInitFaultForTesting([] {
      g_creatorStopped->post();
      pause();
    });
    CreateMutexA(nullptr, FALSE, name.c_str());
    return 1;
  });
  ASSERT_TRUE(stopped.wait());

  HANDLE opened = nullptr;
  DWORD openError = 0;
  std::thread opener([&] {
    opened = CreateMutexA(nullptr, FALSE, name.c_str());
    openError = GetLastError();
  });
  // Where /proc/locks exists, the test polls up to 2000 × 5 ms = 10 s for the opener to show up as
  // a blocked lock waiter. Otherwise it falls back on a fixed sleep.
  if (std::ifstream("/proc/locks")) {
    for (int i = 0; i < 2000 && !lockWaiterOn(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(lockWaiterOn(name)) << "the opener should wait for the initialisation";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // most likely waiting by then
  }
  // Killing the creator only now means the opener was already waiting behind it when it died.
  kill(creator, SIGKILL);
  opener.join();
  waitChild(creator);
  // Reset only after the creator is reaped; the parent's pointer is not used again.
  g_creatorStopped = nullptr;

  ASSERT_NE(opened, nullptr);
  // The opener found the object held by the creator, so it reports an existing object, yet it
  // still gets a working, unowned mutex.
  EXPECT_EQ(openError, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(opened));
  EXPECT_TRUE(CloseHandle(opened));
  EXPECT_FALSE(exists(name));
}

// The creator is killed after it made the object and before it gave it its
// size: the opener waiting behind it finds an empty object, which must still
// become a working mutex (touching the missing page raised SIGBUS).
TEST(NamedMutexTest, CreatorDyingBeforeSizingDoesNotCrashAWaitingOpener) {
  const std::string name = uniqueName("diedempty");
  Signal stopped;
  g_creatorStopped = &stopped;
  pid_t creator = forkChild([&] {
    // This hook stops the creator at a different point from the tests above: after the object
    // exists but before it was sized.
    setAloneHolderFaultForTesting([] {
      g_creatorStopped->post();
      pause();
    });
    CreateMutexA(nullptr, FALSE, name.c_str());
    return 1;
  });
  ASSERT_TRUE(stopped.wait());
  // The opener is forked after this, so no hook runs in it.
  g_creatorStopped = nullptr;

  // The opener runs in a child of its own, so a SIGBUS kills only that child, and its status names
  // the signal.
  pid_t opener = forkChild([&] {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    CHILD_CHECK(mutex != nullptr);
    CHILD_CHECK(WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0);
    CHILD_CHECK(ReleaseMutex(mutex) && CloseHandle(mutex));
    return 0;
  });
  if (std::ifstream("/proc/locks")) {
    for (int i = 0; i < 2000 && !lockWaiterOn(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(lockWaiterOn(name)) << "the opener should wait for the creator";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // most likely waiting by then
  }
  kill(creator, SIGKILL);
  waitChild(creator);
  const int status = waitChild(opener);
  // strsignal turns the status into a readable signal name when the opener was killed.
  EXPECT_EQ(exitCode(status), 0) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
  EXPECT_FALSE(exists(name));
  // Unlinked here so a failure is reported once by this test, not again by NoLeftovers.
  if (exists(name)) shm_unlink(posixObjectName(name.c_str()).c_str());
}

// ---------------------------------------------------------------------------

// Two processes with two threads each add to a counter in a shared section
// under the named mutex: not one increment may be lost.
TEST(SharedCounterTest, TwoProcessesOfTwoThreadsCountExactly) {
  const std::string lockName = uniqueName("counter.lck");
  const std::string sectionName = uniqueName("counter.mem");
  constexpr int kRounds = 20000;
  // Each process runs kRounds on two threads. The read and write of the counter are separate
  // steps, so any overlap of two holders would lose an increment.
  auto count = [&](HANDLE mutex) {
    auto *counter = reinterpret_cast<volatile std::uint64_t *>(kBase);
    bool ok = true;
    auto rounds = [&] {
      for (int i = 0; i < kRounds; ++i) {
        if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) ok = false;
        std::uint64_t value = *counter;
        *counter = value + 1;
        if (!ReleaseMutex(mutex)) ok = false;
      }
    };
    std::thread second(rounds);
    rounds();
    second.join();
    return ok;
  };
  Signal go;
  // Forked before the parent maps anything, so kBase is still free in the child too.
  pid_t child = forkChild([&] {
    CHILD_CHECK(go.wait());
    HANDLE mutex = CreateMutexA(nullptr, FALSE, lockName.c_str());
    // The child starts only after go, when the parent has made both objects, so both opens must
    // find them existing.
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    HANDLE section = createSection(sectionName, pageSize());
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    CHILD_CHECK(mapAt(section, kBase) == kBase);
    CHILD_CHECK(count(mutex));
    CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section) && CloseHandle(mutex));
    return 0;
  });
  HANDLE mutex = CreateMutexA(nullptr, FALSE, lockName.c_str());
  HANDLE section = createSection(sectionName, pageSize());
  ASSERT_TRUE(mutex && section);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  // The default SEC_RESERVE leaves the page uncommitted. The parent commits it before go, and the
  // child relies on seeing that commit.
  ASSERT_EQ(VirtualAlloc(kBase, sizeof(std::uint64_t), MEM_COMMIT, PAGE_READWRITE), kBase);
  go.post();
  EXPECT_TRUE(count(mutex));
  EXPECT_EQ(exitCode(waitChild(child)), 0);
  // Two processes of two threads each give 4 × 20000 = 80000 increments, none lost.
  EXPECT_EQ(*reinterpret_cast<std::uint64_t *>(kBase), 4u * kRounds);
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_TRUE(CloseHandle(mutex));
}

// ---------------------------------------------------------------------------

TEST(SectionTest, AnotherProcessSeesItsBytesAndCommitsAsItsCreatorDoes) {
  const SIZE_T page = pageSize();
  // Sixteen pages, of which only a few get committed, so the reserved rest shows in the queries.
  const SIZE_T size = 16 * page;
  const std::string name = uniqueName("shared.mem");
  Signal parentCommitted, childCommitted, parentChecked;
  pid_t child = forkChild([&] {
    CHILD_CHECK(parentCommitted.wait());
    HANDLE section = createSection(name, size);
    CHILD_CHECK(section != nullptr);
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    CHILD_CHECK(mapAt(section, kBase) == kBase);
    // The child sees the parent's one-page commit as its own: a committed region of exactly one
    // page at kBase.
    MEMORY_BASIC_INFORMATION info = query(kBase);
    CHILD_CHECK(info.State == MEM_COMMIT && info.RegionSize == page);
    CHILD_CHECK(std::strcmp(kBase, "parent") == 0);
    std::strcpy(kBase + 100, "child on the parent's page");
    // A commit at byte 10 of page 3 reports the page's start. Since the region at kBase then spans
    // four pages, pages 1 and 2 were committed along with it, from the view's start up to the
    // highest page asked for.
    CHILD_CHECK(VirtualAlloc(kBase + 3 * page + 10, 1, MEM_COMMIT, PAGE_READWRITE) ==
                kBase + 3 * page);
    CHILD_CHECK(query(kBase).RegionSize == 4 * page);
    std::strcpy(kBase + 3 * page, "child");
    childCommitted.post();
    CHILD_CHECK(parentChecked.wait());
    // The parent wrote page 2 without ever committing it itself; it became usable through the
    // child's commit.
    CHILD_CHECK(std::strcmp(kBase + 2 * page, "parent on a page the child committed") == 0);
    CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));
    return 0;
  });

  SetLastError(ERROR_ALREADY_EXISTS);  // the caller clears it; the call must set it anyway
  HANDLE section = createSection(name, size);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  // Querying at kBase + 5 still reports the region from kBase, spanning all 16 reserved pages of
  // the mapped view.
  MEMORY_BASIC_INFORMATION info = query(kBase + 5);
  EXPECT_EQ(info.BaseAddress, kBase);
  EXPECT_EQ(info.AllocationBase, kBase);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, size);
  EXPECT_EQ(info.Type, MEM_MAPPED);
  ASSERT_EQ(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), kBase);
  std::strcpy(kBase, "parent");
  parentCommitted.post();

  ASSERT_TRUE(childCommitted.wait());
  info = query(kBase);  // the child's commit, seen here
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.RegionSize, 4 * page);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  // RegionSize counts from the queried page to the end of its run. From page 5 the reserved rest
  // is 16 - 5 = 11 pages.
  info = query(kBase + 5 * page);
  EXPECT_EQ(info.BaseAddress, kBase + 5 * page);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, size - 5 * page);
  EXPECT_STREQ(kBase + 100, "child on the parent's page");
  EXPECT_STREQ(kBase + 3 * page, "child");
  std::strcpy(kBase + 2 * page, "parent on a page the child committed");
  parentChecked.post();
  EXPECT_EQ(exitCode(waitChild(child)), 0);

  // A commit below the top changes nothing; one past the view fails.
  EXPECT_EQ(VirtualAlloc(kBase + page + 1, 10, MEM_COMMIT, PAGE_READWRITE), kBase + page);
  EXPECT_EQ(query(kBase).RegionSize, 4 * page);
  // Pages 15 and 16 run one page past the 16-page view, so the whole commit fails with
  // ERROR_INVALID_ADDRESS and commits nothing.
  EXPECT_EQ(VirtualAlloc(kBase + 15 * page, 2 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(query(kBase).RegionSize, 4 * page);

  // The view alone keeps the section.
  EXPECT_TRUE(CloseHandle(section));
  // The view still refers to the section, so closing the handle leaves the name.
  EXPECT_TRUE(exists(name));
  EXPECT_STREQ(kBase, "parent");
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_FALSE(exists(name));
  // The view is already gone, so a second unmap is refused.
  EXPECT_FALSE(UnmapViewOfFile(kBase));
}

TEST(SectionTest, OutlivesItsCreatorWhileAnotherProcessHoldsIt) {
  const std::string name = uniqueName("outlives.mem");
  HANDLE section = createSection(name, pageSize());
  ASSERT_EQ(mapAt(section, kBase), kBase);
  ASSERT_NE(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::strcpy(kBase, "kept");
  Signal holds, mayGo;
  // The child holds only a handle, no view, which is enough to keep the section alive.
  pid_t child = forkChild([&] {
    HANDLE theirs = createSection(name, pageSize());
    CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
    holds.post();
    CHILD_CHECK(mayGo.wait());
    CHILD_CHECK(CloseHandle(theirs));
    return 0;
  });
  ASSERT_TRUE(holds.wait());
  // The creator drops both its view and its handle while the child still holds the section.
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));

  section = createSection(name, pageSize());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  // Reopening gives the same section: the page committed before and its bytes survive.
  EXPECT_EQ(query(kBase).State, MEM_COMMIT);
  EXPECT_STREQ(kBase, "kept");
  mayGo.post();
  EXPECT_EQ(exitCode(waitChild(child)), 0);
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_FALSE(exists(name));
}

enum class HolderEnd { kCloses, kExitsWithoutClosing, kIsKilled };

class SectionAfterHoldersTest : public ::testing::TestWithParam<HolderEnd> {};

// Whatever way its last holder went, the next opener makes the section anew:
// no stale bytes, nothing committed.
TEST_P(SectionAfterHoldersTest, NextOpenerFindsItNew) {
  const SIZE_T size = 8 * pageSize();
  const std::string name = uniqueName("gone.mem");
  Signal filled;
  pid_t child = forkChild([&] {
    HANDLE section = createSection(name, size);
    CHILD_CHECK(GetLastError() == ERROR_SUCCESS);
    CHILD_CHECK(mapAt(section, kBase) == kBase);
    // Two committed pages filled with a non-zero pattern would show up if the next opener got the
    // old contents.
    CHILD_CHECK(VirtualAlloc(kBase, 2 * pageSize(), MEM_COMMIT, PAGE_READWRITE) == kBase);
    std::memset(kBase, 0x5a, 2 * pageSize());
    switch (GetParam()) {
      case HolderEnd::kCloses:
        CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));
        filled.post();
        return 0;
      case HolderEnd::kExitsWithoutClosing:
        filled.post();
        // std::exit, unlike the _exit in forkChild, runs the exit-time cleanup with the handle
        // still open.
        std::exit(0);
      case HolderEnd::kIsKilled:
        filled.post();
        // This child stays in pause() until the parent kills it, so it never closes anything.
        pause();
    }
    return 1;
  });
  ASSERT_TRUE(filled.wait());
  if (GetParam() == HolderEnd::kIsKilled) kill(child, SIGKILL);
  int status = waitChild(child);
  // A killed holder cannot remove the name, so the name check applies only to the other two
  // endings.
  if (GetParam() != HolderEnd::kIsKilled) {
    EXPECT_EQ(exitCode(status), 0);
    EXPECT_FALSE(exists(name)) << "its last holder removes the name";
  }

  HANDLE section = createSection(name, size);
  ASSERT_NE(section, nullptr);
  // Whatever the way the last holder ended, the create reports a new object, reserved throughout,
  // with zeroed pages once committed.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  MEMORY_BASIC_INFORMATION info = query(kBase);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, size);
  ASSERT_EQ(VirtualAlloc(kBase, 2 * pageSize(), MEM_COMMIT, PAGE_READWRITE), kBase);
  EXPECT_EQ(kBase[0], 0);
  EXPECT_EQ(kBase[2 * pageSize() - 1], 0);
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_FALSE(exists(name));
}

INSTANTIATE_TEST_SUITE_P(HolderEnds, SectionAfterHoldersTest,
                         ::testing::Values(HolderEnd::kCloses, HolderEnd::kExitsWithoutClosing,
                                           HolderEnd::kIsKilled),
                         [](const auto &info) {
                           switch (info.param) {
                             case HolderEnd::kCloses:
                               return "Closes";
                             case HolderEnd::kExitsWithoutClosing:
                               return "ExitsWithoutClosing";
                             default:
                               return "IsKilled";
                           }
                         });

// Two processes keep opening, using and detaching one section, detaching
// outside the store mutex as the segment context does, with a widened window
// between an opener's open and its lock. Every opener must land on the one
// live section: a fresh one only when nobody else is attached, the live one
// (with every earlier increment) otherwise.
TEST(SectionTest, DetachRacingWithOpenersIsHarmless) {
  const std::string lockName = uniqueName("race.lck");
  const std::string sectionName = uniqueName("race.mem");
  struct Truth {
    // Kept in shared memory outside the section: attached counts processes that have counted and
    // not yet detached, and count is what the section's counter should hold.
    int attached;
    std::uint64_t count;
  };
  auto *truth = static_cast<Truth *>(
      mmap(nullptr, sizeof(Truth), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(truth, MAP_FAILED);
  *truth = Truth{0, 0};
  auto churn = [&]() -> int {
    // Set in each child's body, so only the churning processes sleep between open and lock.
    setHolderOpenFaultForTesting([] { usleep(100); });
    HANDLE mutex = CreateMutexA(nullptr, FALSE, lockName.c_str());
    CHILD_CHECK(mutex != nullptr);
    auto *counter = reinterpret_cast<volatile std::uint64_t *>(kBase);
    for (int i = 0; i < 300; ++i) {
      CHILD_CHECK(WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0);
      HANDLE section = createSection(sectionName, pageSize());
      // Taken right after the create, before anything else can change the last error.
      const bool created = GetLastError() == ERROR_SUCCESS;
      CHILD_CHECK(section != nullptr && mapAt(section, kBase) == kBase);
      CHILD_CHECK(VirtualAlloc(kBase, 8, MEM_COMMIT, PAGE_READWRITE) == kBase);
      // A freshly made section is allowed only while nobody counts as attached, and it must start
      // at zero. The expected count then restarts from zero.
      if (created) {
        CHILD_CHECK(truth->attached == 0);
        CHILD_CHECK(*counter == 0);
        truth->count = 0;
      }
      // An opener that did not create must see every earlier increment, which proves it landed on
      // the live section.
      CHILD_CHECK(*counter == truth->count);
      *counter = *counter + 1;
      ++truth->count;
      ++truth->attached;
      CHILD_CHECK(ReleaseMutex(mutex));
      // Yielding every third round varies how the two processes interleave.
      if (i % 3 == 0) std::this_thread::yield();
      // The detach count drops under the mutex, but the unmap and close after it run outside,
      // which is the race under test.
      CHILD_CHECK(WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0);
      --truth->attached;
      CHILD_CHECK(ReleaseMutex(mutex));
      CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));
    }
    CHILD_CHECK(CloseHandle(mutex));
    return 0;
  };
  pid_t first = forkChild(churn);
  pid_t second = forkChild(churn);
  EXPECT_EQ(exitCode(waitChild(first)), 0);
  EXPECT_EQ(exitCode(waitChild(second)), 0);
  // Once both processes have finished, both names are gone.
  EXPECT_FALSE(exists(sectionName));
  EXPECT_FALSE(exists(lockName));
  munmap(truth, sizeof(Truth));
}

TEST(SectionTest, MapViewNeverReplacesWhatIsMapped) {
  const SIZE_T page = pageSize();
  HANDLE section = createSection("", 2 * page);
  ASSERT_NE(section, nullptr);
  // A first view where the layer chooses; it shares bytes with the fixed view below.
  auto *anywhere = static_cast<char *>(mapAt(section, nullptr));
  ASSERT_NE(anywhere, nullptr);
  auto *occupied = static_cast<char *>(
      mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(occupied, MAP_FAILED);
  std::memset(occupied, 0xab, 4 * page);
  // Unmapping the first page leaves a free page directly below three mapped ones.
  munmap(occupied, page);  // a free page right below mapped ones

  // At occupied + page both view pages are taken. At occupied the first is free but the second is
  // taken. Both must fail without touching the mapped bytes.
  for (char *base : {occupied + page, occupied}) {  // wholly and partly taken
    SetLastError(0);
    EXPECT_EQ(mapAt(section, base), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(static_cast<unsigned char>(occupied[page]), 0xab);
    EXPECT_EQ(static_cast<unsigned char>(occupied[2 * page]), 0xab);
  }
  // The free page must stay free, so a failed map leaves no partial view behind.
  EXPECT_FALSE(mapped(occupied));
  EXPECT_EQ(query(occupied).State, MEM_FREE);

  ASSERT_EQ(mapAt(section, kBase), kBase);
  ASSERT_NE(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::strcpy(kBase, "first view");
  // A second view over any page of the first is refused, and the first view's bytes stay.
  EXPECT_EQ(mapAt(section, kBase), nullptr);
  EXPECT_EQ(mapAt(section, kBase + page), nullptr);
  EXPECT_EQ(mapAt(section, kBase + 2 * page + 1), nullptr);  // not on a page
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_STREQ(kBase, "first view");
  EXPECT_STREQ(anywhere, "first view");  // one section, two views
  for (char *view : {kBase, anywhere}) EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(CloseHandle(section));
  munmap(occupied + page, 3 * page);
}

TEST(SectionTest, RefusesWhatItDoesNotSupport) {
  int fd = 0;
  // A handle that is not INVALID_HANDLE_VALUE would ask for a file-backed section, which is
  // refused as an invalid handle.
  EXPECT_EQ(
      CreateFileMappingA(reinterpret_cast<HANDLE>(&fd), nullptr, PAGE_READWRITE, 0, 4096, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // With high 0 the low size is 0, an empty section. With high 1 the size needs the high word.
  // Both are refused as invalid parameters.
  for (DWORD high : {0u, 1u}) {
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, high,
                                 high ? 4096 : 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  HANDLE section = createSection("", pageSize());
  // A view starting one page into the section is refused; only the null result is checked.
  EXPECT_EQ(MapViewOfFileEx(section, FILE_MAP_WRITE, 0, static_cast<DWORD>(pageSize()), 0, nullptr),
            nullptr);
  // A view of two pages over a one-page section is larger than the section.
  EXPECT_EQ(mapAt(section, nullptr, 2 * pageSize()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(section));
}

TEST(SectionTest, WithoutReserveEverythingIsCommittedAtOnce) {
  const std::string name = uniqueName("committed.mem");
  // Without SEC_RESERVE in the protection flags, every page is committed when the section is made.
  HANDLE section = createSection(name, 3 * pageSize(), PAGE_READWRITE);
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(mapAt(section, kBase), kBase);
  MEMORY_BASIC_INFORMATION info = query(kBase + pageSize());
  EXPECT_EQ(info.State, MEM_COMMIT);
  // Queried from page 1, the committed run covers the remaining two of three pages.
  EXPECT_EQ(info.RegionSize, 2 * pageSize());
  kBase[3 * pageSize() - 1] = 1;
  EXPECT_TRUE(UnmapViewOfFile(kBase));
  EXPECT_TRUE(CloseHandle(section));
}

enum class Shortage { kFullFileSystem, kFileSizeLimit };

class CommitShortageTest : public ::testing::TestWithParam<Shortage> {};

// A commit the system cannot back reports it and commits nothing; smaller
// commits go on working. Provoked in a child: a 1 MiB /dev/shm of its own (a
// private mount namespace), or a 1 MiB file size limit.
TEST_P(CommitShortageTest, FailsAndCommitsNothing) {
  const SIZE_T kMiB = 1 << 20;
  const std::string name = uniqueName("short.mem");
  const std::string fullName = uniqueName("shortfull.mem");
  pid_t child = forkChild([&] {
    if (GetParam() == Shortage::kFullFileSystem) {
      // A private mount namespace, with propagation made private, keeps the 1 MiB tmpfs from
      // appearing outside this child. Any failure gives 77, so the parent skips.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0)
        return 77;
    } else {
      // Ignoring SIGXFSZ turns growth past the limit into an error, not the end of the child.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{kMiB, kMiB};
      CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    }
    HANDLE section = createSection(name, 4 * kMiB);
    CHILD_CHECK(section != nullptr && mapAt(section, kBase) == kBase);
    CHILD_CHECK(VirtualAlloc(kBase, 64 << 10, MEM_COMMIT, PAGE_READWRITE) == kBase);
    std::strcpy(kBase, "before");
    SetLastError(0);
    // Commits reach from the view's start, as the section test shows, so this one asks for more
    // than 2 MiB, beyond the 1 MiB either shortage allows. It must fail with ERROR_DISK_FULL.
    CHILD_CHECK(VirtualAlloc(kBase + 2 * kMiB, 1, MEM_COMMIT, PAGE_READWRITE) == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_DISK_FULL);
    MEMORY_BASIC_INFORMATION info = query(kBase);
    // The failed commit left the 64 KiB committed before unchanged.
    CHILD_CHECK(info.State == MEM_COMMIT && info.RegionSize == 64 << 10);
    CHILD_CHECK(query(kBase + (64 << 10)).State == MEM_RESERVE);
    // 100000 bytes lies below 1 MiB, so this smaller commit still succeeds after the failure, and
    // the earlier bytes survive.
    CHILD_CHECK(VirtualAlloc(kBase + 100000, 1, MEM_COMMIT, PAGE_READWRITE) != nullptr);
    CHILD_CHECK(std::strcmp(kBase, "before") == 0);
    CHILD_CHECK(UnmapViewOfFile(kBase) && CloseHandle(section));

    // A section committed whole at creation fails as a whole, leaving no name.
    SetLastError(0);
    // A section committed whole at creation needs all 4 MiB at once.
    CHILD_CHECK(createSection(fullName, 4 * kMiB, PAGE_READWRITE) == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_DISK_FULL);
    CHILD_CHECK(!exists(fullName));
    return 0;
  });
  int code = exitCode(waitChild(child));
  if (code == 77) GTEST_SKIP() << "cannot mount a private /dev/shm here";
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Shortages, CommitShortageTest,
                         ::testing::Values(Shortage::kFullFileSystem, Shortage::kFileSizeLimit),
                         [](const auto &info) {
                           return info.param == Shortage::kFullFileSystem ? "FullFileSystem"
                                                                          : "FileSizeLimit";
                         });

// ---------------------------------------------------------------------------

// Code that runs late in the exit (static destructors, atexit functions
// registered before the objects were opened) may still use the objects: until
// it is done their names must lead to them, or another process opening the
// store meanwhile would make new ones beside them. Once the process has ended,
// the names of what it left open are gone. A fresh process (exec) registers
// its own atexit function before it opens anything.
struct ExitChild {
  // Global so the atexit function, which takes no arguments, can reach the handles and the name.
  HANDLE mutex = nullptr;
  HANDLE section = nullptr;
  std::string name;
};
ExitChild g_exitChild;

// Each failed step ends the process with its own code, 4 to 9, which the parent sees through
// exitCode. _exit is used because exit is already under way.
void useLateInTheExit() {
  // Both names must still lead to the objects while exit-time code runs.
  if (!exists(g_exitChild.name + ".lck") || !exists(g_exitChild.name + ".mem")) _exit(4);
  if (WaitForSingleObject(g_exitChild.mutex, INFINITE) != WAIT_OBJECT_0) _exit(5);
  if (std::strcmp(kBase, "written before exit") != 0) _exit(6);
  // Committing page 1 must still work late in the exit, and the committed region must grow to two
  // pages.
  if (VirtualAlloc(kBase + pageSize(), 1, MEM_COMMIT, PAGE_READWRITE) == nullptr) _exit(7);
  if (query(kBase).RegionSize != 2 * pageSize()) _exit(8);
  kBase[pageSize()] = 1;
  if (!ReleaseMutex(g_exitChild.mutex)) _exit(9);
  // Left open: the process ends holding them.
}

TEST(ProcessExitTest, ChildSide) {
  // The variable is set only by NamesLastUntilTheExitCodeHasRun in its exec()ed child, so an
  // ordinary run skips this test.
  const char *name = std::getenv("TARN_PLATFORM_EXIT_CHILD");
  if (!name)
    GTEST_SKIP() << "runs only in the process ProcessExitTest.NamesLastUntilTheExitCodeHasRun "
                    "starts";
  g_exitChild.name = name;
  // atexit functions run in reverse order of registration, so this one, registered first, runs
  // after any registered later, such as during the opens below.
  std::atexit(useLateInTheExit);  // before the layer opens anything
  g_exitChild.mutex = CreateMutexA(nullptr, FALSE, (g_exitChild.name + ".lck").c_str());
  g_exitChild.section = createSection(g_exitChild.name + ".mem", 4 * pageSize());
  ASSERT_TRUE(g_exitChild.mutex && g_exitChild.section);
  ASSERT_EQ(mapAt(g_exitChild.section, kBase), kBase);
  ASSERT_EQ(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), kBase);
  // The test returns with both objects open and the view mapped, so only the process's normal
  // exit, and the atexit function before it, deal with them.
  std::strcpy(kBase, "written before exit");
}

TEST(ProcessExitTest, NamesLastUntilTheExitCodeHasRun) {
  const std::string name = uniqueName("exit");
  std::fflush(nullptr);
  // A plain fork followed by exec, not forkChild, so the child is a fresh image that has run none
  // of this process's setup.
  pid_t child = fork();
  if (child == 0) {
    setenv("TARN_PLATFORM_EXIT_CHILD", name.c_str(), 1);
    // The filter limits the child to ChildSide. _exit(127) follows only if exec fails.
    execl("/proc/self/exe", "platform_tests", "--gtest_filter=ProcessExitTest.ChildSide", nullptr);
    _exit(127);
  }
  EXPECT_EQ(exitCode(waitChild(child)), 0);
  // Once the child has ended, the names of what it left open are gone.
  EXPECT_FALSE(exists(name + ".lck"));
  EXPECT_FALSE(exists(name + ".mem"));
}

// ---------------------------------------------------------------------------

TEST(PrivateMemoryTest, ReserveCommitDecommitRelease) {
  const SIZE_T page = pageSize();
  // Sixteen reserved private pages.
  auto *base = static_cast<char *>(VirtualAlloc(nullptr, 16 * page, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  // A query inside the first page reports the whole reservation, from its base.
  MEMORY_BASIC_INFORMATION info = query(base + 7);
  EXPECT_EQ(info.BaseAddress, base);
  EXPECT_EQ(info.AllocationBase, base);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, 16 * page);
  EXPECT_EQ(info.Type, MEM_PRIVATE);

  // Pages 4 to 6: the range's first and last byte decide.
  ASSERT_EQ(VirtualAlloc(base + 4 * page + 7, 2 * page, MEM_COMMIT, PAGE_READWRITE),
            base + 4 * page);
  // page is the page to query, and regionPages is how many pages of the same state are expected
  // from that page on.
  struct Expected {
    SIZE_T page;
    DWORD state;
    SIZE_T regionPages;
  };
  auto expectRegions = [&](std::initializer_list<Expected> regions) {
    for (const Expected &e : regions) {
      MEMORY_BASIC_INFORMATION got = query(base + e.page * page);
      EXPECT_EQ(got.State, e.state) << "page " << e.page;
      EXPECT_EQ(got.RegionSize, e.regionPages * page) << "page " << e.page;
    }
  };
  // The commit's first byte is at 4 × page + 7 and its last at 6 × page + 6, so pages 4 to 6 are
  // committed. From page 5 that leaves two committed pages, and from page 7 nine reserved ones.
  expectRegions({{0, MEM_RESERVE, 4}, {4, MEM_COMMIT, 3}, {5, MEM_COMMIT, 2}, {7, MEM_RESERVE, 9}});
  std::memset(base + 4 * page, 0x11, 3 * page);

  // Decommitting page 5 splits the committed run into three one-page regions.
  EXPECT_TRUE(VirtualFree(base + 5 * page, page, MEM_DECOMMIT));
  expectRegions({{4, MEM_COMMIT, 1}, {5, MEM_RESERVE, 1}, {6, MEM_COMMIT, 1}});
  ASSERT_EQ(VirtualAlloc(base + 5 * page, page, MEM_COMMIT, PAGE_READWRITE), base + 5 * page);
  // Page 6, never decommitted, keeps its fill.
  EXPECT_EQ(base[5 * page], 0);  // decommitted contents are gone
  EXPECT_EQ(base[6 * page], 0x11);

  // Pages 15 and 16 run past the 16-page reservation. Reserving again inside it is also refused.
  EXPECT_EQ(VirtualAlloc(base + 15 * page, 2 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(VirtualAlloc(base + 8 * page, page, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  // Release needs the reservation's base with a size of 0; a mid-reservation base or a non-zero
  // size is refused. Only the last call's error is checked.
  EXPECT_FALSE(VirtualFree(base + page, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(base, 16 * page, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Decommit from the base with size 0 covers the whole reservation, merging it back into one
  // reserved 16-page region.
  EXPECT_TRUE(VirtualFree(base, 0, MEM_DECOMMIT));
  expectRegions({{0, MEM_RESERVE, 16}});
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(query(base).State, MEM_FREE);
  EXPECT_FALSE(mapped(base));

  auto *both = static_cast<char *>(
      VirtualAlloc(nullptr, 3 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(both, nullptr);
  // An empty list checks nothing; the two queries after it do the checking.
  expectRegions({});
  EXPECT_EQ(query(both).State, MEM_COMMIT);
  EXPECT_EQ(query(both).RegionSize, 3 * page);
  both[3 * page - 1] = 1;
  EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));
  // A zero-size reservation is refused.
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CriticalSectionTest, NestsOnOneThreadAndExcludesOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  // Each call returns the spin count it replaces: 0 at first, then 4000.
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 4000), 0u);
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 100), 4000u);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  // After one of its two enters is undone, the main thread still holds the section.
  LeaveCriticalSection(&section);
  // The 30 ms give the other thread time to enter if the nesting were not counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);  // still held once
  LeaveCriticalSection(&section);
  other.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&section);
}

TEST(ThreadStateTest, LastErrorAndThreadIdBelongToTheCallingThread) {
  // The main thread's value must survive the other thread's own SetLastError.
  SetLastError(ERROR_DISK_FULL);
  const DWORD mainId = GetCurrentThreadId();
  EXPECT_EQ(mainId, static_cast<DWORD>(gettid()));
  std::thread other([&] {
    // A new thread starts with ERROR_SUCCESS, not with the value of the thread that made it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_ACCESS_DENIED);
    // The id is the kernel's thread id, and distinct per thread.
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    EXPECT_NE(GetCurrentThreadId(), mainId);
  });
  other.join();
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // A fork()ed child's thread is another thread.
  pid_t child =
      forkChild([] { return GetCurrentThreadId() == static_cast<DWORD>(gettid()) ? 0 : 1; });
  EXPECT_EQ(exitCode(waitChild(child)), 0);
}

}  // namespace
