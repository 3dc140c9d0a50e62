// Named objects of either kind: how a name becomes a POSIX name, who may
// open it, and when the name goes (with its last holder, also when holders
// close together or a process ends holding it).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/PlatformTest.h"

namespace platform_test {
namespace {

TEST(PosixObjectNameTest, ShortNamesKeepTheirCharactersWithDotsForBackslashes) {
  EXPECT_EQ(posixObjectName("Global\\tarnshma_c3a5ctemp5ctarn_40000000_08000000.lck"),
            "/Global.tarnshma_c3a5ctemp5ctarn_40000000_08000000.lck");
  const std::string longest(NAME_MAX, 'a');
  EXPECT_EQ(posixObjectName(longest.c_str()), "/" + longest);
  EXPECT_EQ(posixObjectPath("Global\\x"), "/dev/shm/Global.x");
}

TEST(PosixObjectNameTest, LongNamesAreShortenedTheSameWayEverywhere) {
  const std::string stem = "Global\\tarnshma_" + std::string(300, 'e') + "_40000000_08000000";
  std::string middleChanged = stem + ".lck";
  middleChanged[150] = 'f';
  const std::vector<std::string> names = {stem + ".lck", stem + ".mem", middleChanged,
                                          std::string(NAME_MAX + 1, 'a'),
                                          std::string(NAME_MAX + 1, 'a') + "a"};
  std::set<std::string> shortened;
  for (const std::string &name : names) {
    SCOPED_TRACE(name.size());
    const std::string posix = posixObjectName(name.c_str());
    EXPECT_LE(posix.size() - 1, static_cast<std::size_t>(NAME_MAX));
    EXPECT_EQ(posix[0], '/');
    EXPECT_EQ(posix.find('/', 1), std::string::npos);
    EXPECT_EQ(posix, posixObjectName(std::string(name).c_str()));
    EXPECT_EQ(posix.substr(posix.size() - 8), name.substr(name.size() - 8));
    shortened.insert(posix);
  }
  EXPECT_EQ(shortened.size(), names.size());
  EXPECT_EQ(posixObjectName(names[0].c_str()).rfind("/Global.tarnshma_eee", 0), 0u);
}

TEST(NamedObjectTest, LongNamesNameOneObjectAndGoAway) {
  const std::string name = uniqueName("long") + std::string(400, 'x');
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(exists(name));
  HANDLE again = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  const std::string sectionName = name + ".mem";
  HANDLE section = createSection(sectionName, pageSize());
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE sectionAgain = createSection(sectionName, pageSize());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  for (HANDLE h : {mutex, again, section, sectionAgain}) EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(exists(name));
  EXPECT_FALSE(exists(sectionName));
}

// What holds for named mutexes and sections alike.
class NamedObjectKindTest : public ::testing::TestWithParam<bool /*section*/> {
 protected:
  HANDLE create(const std::string &name) {
    return GetParam() ? createSection(name, pageSize())
                      : CreateMutexA(nullptr, FALSE, name.c_str());
  }
};

// Every named object is its user's alone, whatever the umask.
TEST_P(NamedObjectKindTest, IsMode0600AndRefusedToOtherUsers) {
  const std::string name = uniqueName("private");
  mode_t oldMask = umask(0);
  HANDLE handle = create(name);
  umask(oldMask);
  ASSERT_NE(handle, nullptr);
  struct stat st;
  ASSERT_EQ(stat(posixObjectPath(name.c_str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  if (geteuid() != 0) {
    CloseHandle(handle);
    GTEST_SKIP() << "another user's view needs root to switch users";
  }
  const uid_t nobody = 65534;
  // Another user cannot open ours...
  pid_t child = forkChild([&] {
    CHILD_CHECK(setgid(nobody) == 0 && setuid(nobody) == 0);
    HANDLE theirs = create(name);
    CHILD_CHECK(theirs == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_ACCESS_DENIED);
    return 0;
  });
  EXPECT_EQ(exitCode(waitStatus(child)), 0);
  EXPECT_TRUE(CloseHandle(handle));

  // ...and we do not take over another user's, even where root could.
  const std::string theirName = uniqueName("theirs");
  Signal made, checked;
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
  EXPECT_EQ(exitCode(waitStatus(child)), 0);
  EXPECT_FALSE(exists(theirName));
}

// The last two holders closing at the same moment each see the other at
// first; the name must go all the same.
TEST_P(NamedObjectKindTest, LastHoldersClosingTogetherRemoveTheName) {
  struct Start {
    std::atomic<int> holding;
    std::atomic<bool> close;
  };
  auto *start = static_cast<Start *>(
      mmap(nullptr, sizeof(Start), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(start, MAP_FAILED);
  const std::string name = uniqueName("together");
  int left = 0;
  for (int round = 0; round < 12; ++round) {
    new (start) Start{{0}, {false}};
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
    EXPECT_EQ(exitCode(waitStatus(first)), 0);
    EXPECT_EQ(exitCode(waitStatus(second)), 0);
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
  while (dirent *entry = readdir(dir)) {
    char target[PATH_MAX] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string path = target;
    if (path.rfind(posixObjectPath(runPrefix().c_str()), 0) != 0 &&
        path.find("tarn-section") == std::string::npos)
      continue;
    ++seen;
    EXPECT_TRUE(fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC) << path;
  }
  closedir(dir);
  EXPECT_EQ(seen, 3);
  for (HANDLE h : {mutex, section, unnamed}) EXPECT_TRUE(CloseHandle(h));
}

// Code that runs late in the exit (static destructors, atexit functions
// registered before the objects were opened) may still use the objects: until
// it is done their names must lead to them, or another process opening the
// store meanwhile would make new ones beside them. Once the process has ended,
// the names of what it left open are gone. A fresh process (exec) registers
// its own atexit function before it opens anything.
struct ExitChild {
  HANDLE mutex = nullptr;
  HANDLE section = nullptr;
  std::string name;
};
ExitChild g_exitChild;

void useLateInTheExit() {
  if (!exists(g_exitChild.name + ".lck") || !exists(g_exitChild.name + ".mem")) _exit(4);
  if (WaitForSingleObject(g_exitChild.mutex, INFINITE) != WAIT_OBJECT_0) _exit(5);
  if (std::strcmp(kBase, "written before exit") != 0) _exit(6);
  if (VirtualAlloc(kBase + pageSize(), 1, MEM_COMMIT, PAGE_READWRITE) == nullptr) _exit(7);
  if (query(kBase).RegionSize != 2 * pageSize()) _exit(8);
  kBase[pageSize()] = 1;
  if (!ReleaseMutex(g_exitChild.mutex)) _exit(9);
  // Left open: the process ends holding them.
}

TEST(ProcessExitTest, ChildSide) {
  const char *name = std::getenv("TARN_PLATFORM_EXIT_CHILD");
  if (!name)
    GTEST_SKIP() << "runs only in the process ProcessExitTest.NamesLastUntilTheExitCodeHasRun "
                    "starts";
  g_exitChild.name = name;
  std::atexit(useLateInTheExit);  // before the layer opens anything
  g_exitChild.mutex = CreateMutexA(nullptr, FALSE, (g_exitChild.name + ".lck").c_str());
  g_exitChild.section = createSection(g_exitChild.name + ".mem", 4 * pageSize());
  ASSERT_TRUE(g_exitChild.mutex && g_exitChild.section);
  ASSERT_EQ(mapAt(g_exitChild.section, kBase), kBase);
  ASSERT_EQ(VirtualAlloc(kBase, 1, MEM_COMMIT, PAGE_READWRITE), kBase);
  std::strcpy(kBase, "written before exit");
}

TEST(ProcessExitTest, NamesLastUntilTheExitCodeHasRun) {
  const std::string name = uniqueName("exit");
  tarn::test::SpawnOptions options;
  options.environment = {"TARN_PLATFORM_EXIT_CHILD=" + name};
  options.pipeInput = false;
  options.pipeOutput = false;
  tarn::test::ChildProcess child("/proc/self/exe", {"--gtest_filter=ProcessExitTest.ChildSide"},
                                 options);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(exists(name + ".lck"));
  EXPECT_FALSE(exists(name + ".mem"));
}

}  // namespace
}  // namespace platform_test
