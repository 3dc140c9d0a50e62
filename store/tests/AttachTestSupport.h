// What the attachment, fold and process tests share: scratch folders, stores
// named per run, the clean-up of their kernel objects, and helper processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/names.h"
#include "shm/ShmContext.h"
#include "store/FolderLock.h"
#include "store/Manager.h"

namespace tarn {
namespace attachtest {

// A folder of its own under /tmp, removed with everything in it. Its path is
// short, so the kernel object names of stores inside it stay readable.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/tarnXXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~ScratchDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a store's mutex and segment objects, once no process holds them.
inline void removeKernelObjects(const std::string &storePath) {
  ::unlink(posixObjectPath(ShmContext::mutexName(storePath.c_str()).c_str()).c_str());
  ::unlink(posixObjectPath(ShmContext::segmentName(storePath.c_str()).c_str()).c_str());
}

// A store path used by one test only; its kernel objects go with it.
class StorePath {
 public:
  explicit StorePath(std::string path) : path_(std::move(path)) {}
  ~StorePath() { removeKernelObjects(path_); }
  StorePath(const StorePath &) = delete;
  StorePath &operator=(const StorePath &) = delete;
  const char *c_str() const { return path_.c_str(); }
  const std::string &str() const { return path_; }

 private:
  std::string path_;
};

// A memory-only store named after this process and a tag.
inline std::string memoryStoreName(const std::string &tag) {
  return "null:\\tarn" + tag + std::to_string(::getpid());
}

inline std::uint32_t usersOf(const ManagerPtr &manager) {
  ShmLock lock;
  return manager->users;
}

inline bool fileExists(const std::string &path) {
  return boost::filesystem::exists(path);
}

// Every regular file below a folder, relative to it, sorted.
inline std::string readAll(const std::string &path) {
  std::string bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

// The folder's lock file is no data and is left out.
inline std::vector<std::string> filesBelow(const std::string &folder) {
  std::vector<std::string> files;
  if (!boost::filesystem::exists(folder)) return files;
  const std::string lock = std::string("/") + FolderLock::kFileName;
  for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
    if (boost::filesystem::is_regular_file(it->path())) {
      std::string file = it->path().string().substr(folder.size());
      if (file != lock) files.push_back(std::move(file));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Bit-for-bit equality, EMPTY_VALUE and NaN included.
inline bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string hexDouble(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// The store's test helper in a process of its own, driven one line at a time.
class HelperProcess {
 public:
  explicit HelperProcess(const std::string &workingFolder = "") {
    ::signal(SIGPIPE, SIG_IGN);  // a helper that died must fail the test, not end it
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(126);
      ::execl(TARN_STORE_HELPER, TARN_STORE_HELPER, static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  ~HelperProcess() {
    if (pid_ > 0) kill9();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  HelperProcess(const HelperProcess &) = delete;
  HelperProcess &operator=(const HelperProcess &) = delete;

  // Sends one command and returns the whole answer line.
  std::string call(const std::string &command) {
    const std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return "<write failed>";
    }
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string reply = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return reply;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "<no answer>";
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "<helper ended>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Like call, but the answer must begin with "ok"; returns what follows it.
  std::string ok(const std::string &command) {
    const std::string reply = call(command);
    if (reply.compare(0, 2, "ok") != 0) {
      throw std::runtime_error("'" + command + "' answered '" + reply + "'");
    }
    return reply.size() > 3 ? reply.substr(3) : std::string();
  }

  int number(const std::string &command) { return std::stoi(ok(command)); }

  std::vector<double> values(const std::string &command) {
    std::istringstream in(ok(command));
    std::vector<double> result;
    std::string word;
    while (in >> word) result.push_back(std::strtod(word.c_str(), nullptr));
    return result;
  }

  // Ends the helper the ordinary way (its attachments released); its exit
  // status, or -1 when it did not end normally.
  int finish() {
    const std::string line = "exit\n";
    if (::write(in_, line.data(), line.size()) < 0) return -1;
    return reap();
  }

  void kill9() {
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  int reap() {
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace attachtest
}  // namespace tarn
