// The terminal library's own test pieces: a store folder and tarn_host runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/KernelObjects.h"
#include "tests/support/TempFolder.h"

namespace testing_support {

// A fresh folder whose path names a store no other test uses; gone with
// everything in it, and its kernel objects, at the end of the test.
class StoreFolder {
 public:
  StoreFolder() : path(folder.path()) {}
  ~StoreFolder() { tarn::test::removeStoreObjects(path); }
  StoreFolder(const StoreFolder &) = delete;
  StoreFolder &operator=(const StoreFolder &) = delete;

  const char *c_str() const { return path.c_str(); }
  bool written() const { return std::filesystem::exists(path + "/manager.ser"); }

 private:
  tarn::test::TempFolder folder{"tarnMt4"};

 public:
  const std::string path;
};

// One run of tarn_host on the library under test.
class Host : public tarn::test::ChildProcess {
 public:
  explicit Host(const std::vector<std::string> &args)
      : ChildProcess(TARN_HOST, withLibrary(args)) {}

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
