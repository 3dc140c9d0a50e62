// Store names for tests and the clean-up of the kernel objects behind them.
// A test that ends, or a process it kills, can leave a store's mutex and
// segment in /dev/shm; the names are derived exactly as the segment layer
// derives them, so long paths (whose names are shortened) are found too.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarn {
namespace test {

// The /dev/shm files of the store mutex, the segment and its side section of
// storePath.
std::vector<std::string> storeObjectFiles(const std::string &storePath);
bool hasStoreObjects(const std::string &storePath);
// Removes them, whoever still holds them; the file names of those that were
// there.
std::vector<std::string> removeStoreObjects(const std::string &storePath);

// A store path used by one test only; its kernel objects go with it.
class StorePath {
 public:
  explicit StorePath(std::string path) : path_(std::move(path)) {}
  ~StorePath() { removeStoreObjects(path_); }
  StorePath(const StorePath &) = delete;
  StorePath &operator=(const StorePath &) = delete;

  const char *c_str() const { return path_.c_str(); }
  const std::string &str() const { return path_; }

 private:
  std::string path_;
};

// "/tmp/tarn-test/<pid>-<n>-<tag>": a store path no other run uses. The
// folder is not made; only a store that is saved writes there.
std::string uniqueStorePath(const std::string &tag);
// A memory-only store ("null:\...") named after this process and tag.
std::string memoryStoreName(const std::string &tag);

}  // namespace test
}  // namespace tarn
