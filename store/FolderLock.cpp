#include "store/FolderLock.h"

#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "platform/files.h"

namespace tarn {
namespace {

// The record holders write: the segment's name (their key), then how the
// folder was spelt, for the message another spelling gets.
std::string recordFor(const std::string &path, const std::string &segment) {
  std::string spelt = "\"" + path + "\"";
  char cwd[PATH_MAX];
  if (path.compare(0, 1, "/") != 0 && ::getcwd(cwd, sizeof cwd))
    spelt += " from " + std::string(cwd);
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
    std::string theirs;
    lock_ = joinLockFile(folder_, path, kFileName, recordFor(path, segment), &theirs);
    if (lock_ < 0)
      throw std::runtime_error("store folder \"" + path + "\" is open as " + speltIn(theirs) +
                               " by another process; one folder is open under one path at a time");
    anchorStoreFolder(path, folder_);
  } catch (...) {
    if (lock_ >= 0) ::close(lock_);
    ::close(folder_);
    throw;
  }
}

FolderLock::~FolderLock() {
  unanchorStoreFolder(path_);
  ::close(lock_);
  ::close(folder_);
}

}  // namespace tarn
