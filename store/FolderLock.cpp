#include "store/FolderLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <climits>
#include <stdexcept>

#include "platform/files.h"
#include "shm/ShmContext.h"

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

// The full path: as the system resolves it; for a folder that is not there,
// its nearest parent that is, resolved, and the rest as spelt, so that a
// folder deleted and the one made in its place have one full path.
std::string fullPath(const std::string &path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  boost::system::error_code error;
  const boost::filesystem::path cwd = boost::filesystem::current_path(error);
  if (error) return path;
  const boost::filesystem::path absolute = boost::filesystem::absolute(path, cwd);
  const boost::filesystem::path weak = boost::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : weak).string();
}

}  // namespace

HeapJournal::Folder FolderLock::identify(const std::string &path) {
  HeapJournal::Folder folder;
  folder.path = fullPath(path);
  folder.spelling = HeapJournal::Spelling(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder;
  folder.device = st.st_dev;
  folder.inode = st.st_ino;
  return folder;
}

FolderLock::FolderLock(const std::string &path, const std::string &segment) : path_(path) {
  folder_ = openOwnFolder(path);
  try {
    struct stat st;
    if (::fstat(folder_, &st) != 0)
      throw std::runtime_error("store folder \"" + path + "\" cannot be looked at");
    identity_.device = st.st_dev;
    identity_.inode = st.st_ino;
    identity_.path = fullPath(path);
    identity_.spelling = HeapJournal::Spelling(path);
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
