#include "store/FolderLock.h"

#include <stdexcept>

#include "shm/ShmContext.h"

namespace tarn {
namespace {

// The record holders write: the segment's name (their key), then how the
// folder was spelt, for the message another spelling gets.
std::string recordFor(const std::string &path, const std::string &segment) {
  std::string spelt = "\"" + path + "\"";
  if (path.compare(0, 1, "/") != 0) {
    const std::string cwd = workingFolder();
    if (!cwd.empty()) spelt += " from " + cwd;
  }
  return segment + "\n" + spelt + "\n";
}

std::string speltIn(const std::string &record) {
  const std::string::size_type start = record.find('\n');
  if (start == std::string::npos) return "another path";
  const std::string::size_type end = record.find('\n', start + 1);
  return record.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

}  // namespace

FolderLock::FolderLock(const std::string &path, const std::string &segment) : path_(path) {
  folder_ = openOwnFolder(path);
  try {
    if (!folderOpenOn(folder_, identity_))
      throw std::runtime_error("store folder \"" + path + "\" cannot be looked at");
    std::string theirs;
    // A store of another spelling whose processes all ended unsaved is
    // still in its segment, to be taken over and saved by its next opener:
    // this one would open the folder without it, and be overwritten then.
    bool leftOver = false;
    const auto storeLeft = [&](const std::string &left) {
      const std::string key = left.substr(0, left.find('\n'));
      leftOver = !key.empty() && key != segment && ShmContext::segmentHoldsStore(key);
      return leftOver;
    };
    lock_ = joinLockFile(folder_, path, kFileName, recordFor(path, segment), &theirs, storeLeft);
    if (lock_ < 0 && leftOver)
      throw std::runtime_error("store folder \"" + path + "\" was open as " + speltIn(theirs) +
                               " by processes that ended without saving it; open it so once, "
                               "which saves what they left in shared memory");
    if (lock_ < 0)
      throw std::runtime_error("store folder \"" + path + "\" is open as " + speltIn(theirs) +
                               " by another process; one folder is open under one path at a time");
    anchorStoreFolder(path, folder_);
  } catch (...) {
    closeDescriptor(lock_);
    closeDescriptor(folder_);
    throw;
  }
}

FolderLock::~FolderLock() {
  unanchorStoreFolder(path_);
  closeDescriptor(lock_);
  closeDescriptor(folder_);
}

}  // namespace tarn
