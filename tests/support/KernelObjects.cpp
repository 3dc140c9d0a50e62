/*
 * Derives a store's kernel-object file names through the segment layer's own naming, checks for
 * them and unlinks them, and makes store names unique to the process.
 */
#include "tests/support/KernelObjects.h"

#include <unistd.h>

#include <atomic>

#include "platform/names.h"
#include "shm/ShmContext.h"

namespace tarn {
namespace test {

std::vector<std::string> storeObjectFiles(const std::string &storePath) {
  return {posixObjectPath(ShmContext::mutexName(storePath.c_str()).c_str()),
          posixObjectPath(ShmContext::segmentName(storePath.c_str()).c_str()),
          posixObjectPath(ShmContext::journalName(storePath.c_str()).c_str())};
}

bool hasStoreObjects(const std::string &storePath) {
  for (const std::string &file : storeObjectFiles(storePath)) {
    // One object found is enough to count the store as present.
    if (::access(file.c_str(), F_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> removeStoreObjects(const std::string &storePath) {
  std::vector<std::string> removed;
  for (const std::string &file : storeObjectFiles(storePath)) {
    // Only the file name after the last slash is kept; a file whose unlink fails, such as one
    // already gone, is left out.
    if (::unlink(file.c_str()) == 0) removed.push_back(file.substr(file.rfind('/') + 1));
  }
  return removed;
}

std::string uniqueStorePath(const std::string &tag) {
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates calls, e.g. pid 4242, second call, tag
  // "x": "/tmp/tarn-test/4242-2-x".
  return "/tmp/tarn-test/" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         tag;
}

std::string memoryStoreName(const std::string &tag) {
  return "null:\\tarn" + tag + std::to_string(::getpid());
}

}  // namespace test
}  // namespace tarn
