// Process identity from /proc: /proc/<pid>/stat gives a process's state and
// start time, /proc/self/ns/pid the namespace its id belongs to.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn {
namespace {

// What /proc/<pid>/stat tells: whether the process still runs, and since when.
struct StatLine {
  bool read = false;
  char state = '?';
  std::uint64_t startTime = 0;
};

// Plain read(2), no stream: nothing here may throw or allocate.
StatLine readStat(std::int32_t pid) {
  StatLine result;
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  char buffer[1024];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + used, sizeof buffer - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof buffer - 1) break;
  }
  ::close(fd);
  buffer[used] = '\0';
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'.
  const char *close = std::strrchr(buffer, ')');
  if (!close || close[1] != ' ') return result;
  const char *p = close + 2;
  result.state = *p;
  // The state is field 3; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return result;
    ++p;
  }
  char *end = nullptr;
  errno = 0;
  const unsigned long long start = std::strtoull(p, &end, 10);
  if (end == p || errno != 0) return result;
  result.startTime = start;
  result.read = true;
  return result;
}

}  // namespace

std::uint64_t currentPidNamespace() noexcept {
  struct stat st;
  if (::stat("/proc/self/ns/pid", &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

ProcessIdentity currentProcessIdentity() noexcept {
  ProcessIdentity self;
  self.pid = static_cast<std::int32_t>(::getpid());
  self.pidNamespace = currentPidNamespace();
  const StatLine line = readStat(self.pid);
  if (line.read) self.startTime = line.startTime;
  return self;
}

bool processGone(const ProcessIdentity &process, std::uint64_t ownNamespace) noexcept {
  // kill() must never see an id of 0 or below: those name process groups.
  if (process.pid <= 0) return true;
  if (process.pidNamespace != ownNamespace) return false;
  const StatLine line = readStat(process.pid);
  if (!line.read) {
    // No /proc entry to read: ask the kernel whether the id exists at all.
    return ::kill(process.pid, 0) != 0 && errno == ESRCH;
  }
  if (line.state == 'Z' || line.state == 'X') return true;
  return process.startTime != 0 && line.startTime != process.startTime;
}

void killThisProcess() noexcept {
  raise(SIGKILL);
  _exit(128 + SIGKILL);  // not reached
}

bool processGone(const ProcessIdentity &process) noexcept {
  return processGone(process, currentPidNamespace());
}

std::int64_t monotonicSeconds() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

namespace {

int membarrier(int command) {
  return static_cast<int>(syscall(SYS_membarrier, command, 0, 0));
}

}  // namespace

bool registerProcessBarrier() noexcept {
  return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

bool processBarrier() noexcept {
  return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
         membarrier(MEMBARRIER_CMD_GLOBAL) == 0;
}

}  // namespace tarn
