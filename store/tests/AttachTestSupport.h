// What the attachment, fold and process tests share: the store's helper
// process and checks on what a store wrote.
#pragma once

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shm/ShmContext.h"
#include "store/FolderLock.h"
#include "store/Manager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/KernelObjects.h"
#include "tests/support/TempFolder.h"

namespace tarn {
namespace attachtest {

// Store paths and the clean-up of their kernel objects come from the test
// support library; these names stay for the tests that use them.
using test::memoryStoreName;
using test::StorePath;

inline void removeKernelObjects(const std::string &storePath) {
  test::removeStoreObjects(storePath);
}

inline std::uint32_t usersOf(const ManagerPtr &manager) {
  ShmLock lock;
  return manager->users;
}

inline bool fileExists(const std::string &path) {
  return boost::filesystem::exists(path);
}

using test::readAll;
using test::writeAll;

// The text of what f throws, or "<no error>".
template <class F>
std::string errorText(F &&f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "<no error>";
}

// Every regular file below a folder, relative to it, sorted.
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
  explicit HelperProcess(const std::string &workingFolder = "")
      : child_(TARN_STORE_HELPER, {}, options(workingFolder)) {}

  // Sends one command and returns the whole answer line.
  std::string call(const std::string &command) {
    if (!child_.send(command + "\n")) return "<write failed>";
    std::string reply;
    switch (child_.readLine(reply, std::chrono::seconds(30))) {
      case test::ChildProcess::Read::kLine:
        return reply;
      case test::ChildProcess::Read::kTimedOut:
        return "<no answer>";
      default:
        return "<helper ended>";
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
    if (!child_.send("exit\n")) return -1;
    return test::exitCode(child_.waitStatus());
  }

  // Ends the helper as finish does, in whatever state it is: its exit code,
  // 128 + the signal that ended it, or test::kTimedOut.
  int end() {
    child_.send("exit\n");
    return child_.wait();
  }

  void kill9() { child_.kill9(); }

 private:
  static test::SpawnOptions options(const std::string &workingFolder) {
    test::SpawnOptions o;
    o.workingFolder = workingFolder;
    return o;
  }

  test::ChildProcess child_;
};

}  // namespace attachtest
}  // namespace tarn
