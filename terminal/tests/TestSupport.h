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

// One run of a program with a pipe on its standard input and one on its
// standard output; killed if it is still running at the end of the test.
class Process {
 public:
  Process(const std::string &program, const std::vector<std::string> &args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toProgram = in[1];
    fromProgram = out[0];
    if (rc != 0) {
      pid = -1;
      ::close(toProgram);
      ::close(fromProgram);
      throw std::runtime_error("posix_spawn " + program);
    }
  }
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    closeInput();
    if (fromProgram >= 0) ::close(fromProgram);
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // The next line the program printed, without its line feed; empty at its end
  // or when it printed nothing for a minute.
  std::string line() {
    for (;;) {
      const std::size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string s = pending.substr(0, end);
        pending.erase(0, end + 1);
        return s;
      }
      pollfd ready{fromProgram, POLLIN, 0};
      char buffer[4096];
      const ssize_t n = fromProgram >= 0 && poll(&ready, 1, 60000) == 1
                            ? ::read(fromProgram, buffer, sizeof buffer)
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
  // Everything the program still prints, up to its end.
  std::string rest() {
    std::string all;
    for (std::string s = line(); !s.empty(); s = line()) all += s + "\n";
    return all;
  }

  // Writes text to the program's standard input; false when it is closed.
  bool send(const std::string &text) {
    std::size_t done = 0;
    while (toProgram >= 0 && done < text.size()) {
      const ssize_t n = ::write(toProgram, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return done == text.size();
  }
  void closeInput() {
    if (toProgram >= 0) ::close(toProgram);
    toProgram = -1;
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
  int toProgram = -1;
  int fromProgram = -1;
  std::string pending;
};

// One run of tarn_host on the library under test.
class Host : public Process {
 public:
  explicit Host(const std::vector<std::string> &args) : Process(TARN_HOST, withLibrary(args)) {}

 private:
  static std::vector<std::string> withLibrary(const std::vector<std::string> &args) {
    std::vector<std::string> all{TARN_MT4_LIBRARY};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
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
