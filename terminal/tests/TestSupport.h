// Store folders and host processes for the terminal library's tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace testing_support {

// The store's name as it appears in the names of its kernel objects: letters
// and digits kept, every other byte as two lower-case hex digits.
inline std::string encodedStorePath(const std::string &path) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Removes whatever this store left in /dev/shm; call once its users are gone.
inline void removeShmObjectsOf(const std::string &storePath) {
  const std::string key = "tarnshma_" + encodedStorePath(storePath) + "_";
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (entry.path().filename().string().find(key) != std::string::npos) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

inline bool hasShmObjectsOf(const std::string &storePath) {
  const std::string key = "tarnshma_" + encodedStorePath(storePath) + "_";
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (entry.path().filename().string().find(key) != std::string::npos) return true;
  }
  return false;
}

// A fresh folder under /tmp whose path names a store no other test uses; gone
// with everything in it, and its kernel objects, at the end of the test.
class StoreFolder {
 public:
  StoreFolder() {
    char name[] = "/tmp/tarnMt4_XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path = name;
  }
  ~StoreFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    removeShmObjectsOf(path);
  }
  StoreFolder(const StoreFolder &) = delete;
  StoreFolder &operator=(const StoreFolder &) = delete;

  const char *c_str() const { return path.c_str(); }
  bool written() const { return std::filesystem::exists(path + "/manager.ser"); }

  std::string path;
};

// One run of tarn_host with a pipe on its standard input and one on its
// standard output.
class Host {
 public:
  explicit Host(const std::vector<std::string> &args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{TARN_HOST, TARN_MT4_LIBRARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, TARN_HOST, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toHost = in[1];
    fromHost = out[0];
    if (rc != 0) {
      pid = -1;
      ::close(toHost);
      ::close(fromHost);
      throw std::runtime_error("posix_spawn tarn_host");
    }
  }
  ~Host() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    closeInput();
    if (fromHost >= 0) ::close(fromHost);
  }
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The next line the host printed, without its line feed; empty at its end
  // or when it printed nothing for a minute.
  std::string line() {
    for (;;) {
      const std::size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string s = pending.substr(0, end);
        pending.erase(0, end + 1);
        return s;
      }
      pollfd ready{fromHost, POLLIN, 0};
      char buffer[4096];
      const ssize_t n = fromHost >= 0 && poll(&ready, 1, 60000) == 1
                            ? ::read(fromHost, buffer, sizeof buffer)
                            : 0;
      if (n <= 0) {
        std::string s;
        s.swap(pending);
        return s;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one equals expected; false at the end of the output.
  bool waitFor(const std::string &expected) {
    for (std::string s = line(); !s.empty(); s = line()) {
      if (s == expected) return true;
    }
    return false;
  }
  // Everything the host still prints, up to its end.
  std::string rest() {
    std::string all;
    for (std::string s = line(); !s.empty(); s = line()) all += s + "\n";
    return all;
  }

  void closeInput() {
    if (toHost >= 0) ::close(toHost);
    toHost = -1;
  }
  void kill9() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // The exit code, or 128 + the signal that ended it; -1 after timeout.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid = -1;
  int toHost = -1;
  int fromHost = -1;
  std::string pending;
};

// Runs tarn_host to its end; its exit code and output.
inline int runHost(const std::vector<std::string> &args, std::string *output = nullptr) {
  Host host(args);
  host.closeInput();
  const std::string printed = host.rest();
  if (output) *output = printed;
  return host.wait();
}

}  // namespace testing_support
