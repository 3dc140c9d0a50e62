/*
 * Gives the platform tests names unique to one run, thin wrappers for the section, view and query
 * calls they repeat, and a global environment. After all tests, that environment fails for each
 * object of this run still in /dev/shm and unlinks it. Names and the leftover search share
 * runPrefix, so only this process's objects are judged.
 */
#include "platform/tests/PlatformTest.h"

#include <dirent.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace platform_test {

std::string runPrefix() {
  // The pid keeps concurrent runs apart: with pid 4242 every name starts
  // Global\tarnplatformtest_4242_.
  return "Global\\tarnplatformtest_" + std::to_string(getpid()) + "_";
}

std::string uniqueName(const char *what) {
  // Counts across the whole process, so the first call with "mutex" gives the prefix plus 1_mutex.
  static int counter = 0;
  return runPrefix() + std::to_string(++counter) + "_" + what;
}

bool exists(const std::string &name) {
  return access(posixObjectPath(name.c_str()).c_str(), F_OK) == 0;
}

SIZE_T pageSize() {
  return static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
}

HANDLE createSection(const std::string &name, SIZE_T bytes, DWORD protect) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, static_cast<DWORD>(bytes),
                            name.empty() ? nullptr : name.c_str());
}

LPVOID mapAt(HANDLE section, char *base, SIZE_T bytes) {
  return MapViewOfFileEx(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes, base);
}

MEMORY_BASIC_INFORMATION query(const void *address) {
  MEMORY_BASIC_INFORMATION info{};
  EXPECT_EQ(VirtualQuery(address, &info, sizeof info), sizeof info);
  return info;
}

bool mapped(void *address) {
  // msync fails on a page with nothing mapped; address must be page-aligned, or it fails as well.
  return msync(address, pageSize(), MS_ASYNC) == 0;
}

namespace {

std::vector<std::string> leftovers() {
  std::vector<std::string> found;
  // The POSIX form starts with '/', which directory entries lack: dropped here, put back before
  // shm_unlink.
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
  void TearDown() override {
    for (const std::string &name : leftovers()) {
      ADD_FAILURE() << "left in /dev/shm: " << name;
      shm_unlink(("/" + name).c_str());
    }
  }
};
::testing::Environment *const g_noLeftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

}  // namespace
}  // namespace platform_test
