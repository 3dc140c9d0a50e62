/*
 * Runs test bodies in forked children and waits for them with a deadline, passes one-byte posts
 * between processes over a pipe, makes store paths unique to the run, and removes a store's
 * /dev/shm objects. A child reports through its exit code, and a killed one reports 128 plus the
 * signal number.
 */
#include "shm/tests/TestProcess.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "shm/ShmContext.h"

namespace shmtest {

pid_t forkChild(const std::function<int()> &body) {
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Stays 99 when body throws.
  int result = 99;
  try {
    result = body();
    // Detach what the body left attached, as a process ending normally does.
    delete g_shmContext;
    g_shmContext = nullptr;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "child: %s\n", e.what());
  } catch (...) {
  }
  std::fflush(nullptr);
  // _exit skips atexit handlers and static destructors, so the flush just above is the only one.
  _exit(result);
}

int waitChild(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // For example, SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaping the killed child keeps it from staying a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Signal::Signal() {
  if (pipe(fds) != 0) std::terminate();
}

Signal::~Signal() {
  close(fds[0]);
  close(fds[1]);
}

void Signal::post(char value) {
  while (write(fds[1], &value, 1) != 1) {
  }
}

int Signal::wait(int timeoutMs) {
  pollfd p{fds[0], POLLIN, 0};
  // poll returns 0 on timeout and -1 on error; both give -1 here.
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  char value = 0;
  return read(fds[0], &value, 1) == 1 ? value : -1;
}

std::string uniquePath(const char *tag) {
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates calls within one.
  return "/tmp/tarn-test/" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + tag;
}

std::vector<std::string> removeStoreObjects(const std::string &path) {
  const std::string encoded = ShmContext::encodePath(path.c_str());
  std::vector<std::string> found;
  if (DIR *dir = opendir("/dev/shm")) {
    while (dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // Only names holding the encoded path followed by this suffix are collected.
      if (name.find(encoded + "_40000000_08000000.") != std::string::npos) found.push_back(name);
    }
    closedir(dir);
  }
  // Unlinking waits until the directory is closed, so the listing is not changed while it is read.
  for (const std::string &name : found) unlink(("/dev/shm/" + name).c_str());
  return found;
}

}  // namespace shmtest
