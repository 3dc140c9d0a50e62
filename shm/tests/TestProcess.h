// Real processes for the multi-process tests: forked children, one-byte
// signals between processes, and store paths unique to a test run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace shmtest {

// Forks a child that runs body, destroys the context it left, and exits with
// body's result (an exception exits with 99). The child must be forked before this process maps any
// segment, so that it starts without one.
pid_t forkChild(const std::function<int()> &body);
// Waits for the child: its exit code, or 128 + the signal that ended it;
// -1 when it did not end within timeoutMs (it is then killed).
int waitChild(pid_t pid, int timeoutMs = 20000);

// A pipe that carries one-byte posts, usable across fork in both directions.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal &) = delete;
  Signal &operator=(const Signal &) = delete;
  void post(char value = 1);
  // The next posted byte, or -1 after timeoutMs.
  int wait(int timeoutMs = 20000);

 private:
  int fds[2];
};

// "/tmp/tarn-test/<pid>-<n>-<tag>": a store path no other run uses.
std::string uniquePath(const char *tag);
// Removes what the platform made in /dev/shm for the store of path; returns
// the names it found.
std::vector<std::string> removeStoreObjects(const std::string &path);

}  // namespace shmtest
