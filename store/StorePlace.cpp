#include "store/StorePlace.h"

#include <boost/filesystem/operations.hpp>
#include <cstring>

#include "platform/files.h"
#include "shm/ShmContext.h"
#include "store/FolderLock.h"

namespace tarn {
namespace {

const std::size_t kNullPrefix = 6;

// The full path: as the system resolves it; for a folder that is not there,
// its nearest parent that is, resolved, and the rest as spelt, so that a
// folder deleted and the one made in its place have one full path.
std::string fullPath(const std::string &path) {
  std::string resolved;
  if (resolvedPath(path, resolved)) return resolved;
  boost::system::error_code error;
  const boost::filesystem::path cwd = boost::filesystem::current_path(error);
  if (error) return path;
  const boost::filesystem::path absolute = boost::filesystem::absolute(path, cwd);
  const boost::filesystem::path weak = boost::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : weak).string();
}

// Destroyed with the library or the program, after the handles that a static
// destructor releases (they are made later).
std::unique_ptr<StorePlace> g_opened;

}  // namespace

StorePlace::StorePlace(const std::string &path)
    : spelling_(path),
      folder_(std::strncmp(path.c_str(), kNullPath, kNullPrefix) == 0 ? std::string() : path) {}

StorePlace::~StorePlace() = default;

std::string StorePlace::segmentName() const {
  return ShmContext::segmentName(spelling_.c_str());
}

std::string StorePlace::journalName() const {
  return ShmContext::journalName(spelling_.c_str());
}

void StorePlace::holdFolder() {
  if (folder_.empty()) return;
  hold_ = std::make_shared<FolderLock>(folder_, segmentName());
  identity_.device = hold_->folder().device;
  identity_.inode = hold_->folder().inode;
  identity_.path = fullPath(folder_);
  identity_.spelling = FolderIdentity::spellingOf(folder_);
}

FolderIdentity StorePlace::identify(const std::string &folder) {
  FolderIdentity identity;
  identity.path = fullPath(folder);
  identity.spelling = FolderIdentity::spellingOf(folder);
  const FolderId id = folderAt(folder);
  identity.device = id.device;
  identity.inode = id.inode;
  return identity;
}

boost::filesystem::path StorePlace::seriesFolder(const boost::filesystem::path &store,
                                                 const std::string &id) {
  if (store.empty()) return {};
  return seriesFolders(store) / id;
}

const StorePlace &StorePlace::openedOrNone() {
  static const StorePlace none{std::string()};
  return g_opened != nullptr ? *g_opened : none;
}

void StorePlace::setOpened(std::unique_ptr<StorePlace> place) {
  g_opened = std::move(place);
}

}  // namespace tarn
