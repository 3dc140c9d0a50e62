// One store folder, one segment. A folder spelt two ways ("store" and its
// absolute path, or a path through a link) names two segments, which would
// both save into it; so every process that uses a store holds the lock file
// "manager.lock" in its folder while its segment context lives, keyed by the
// segment's name. Processes of one segment share it; a process of another is
// refused while any holder lives, and while the segment of the last holders
// still holds their store (they all ended without closing it: its next
// opener takes it over and saves it). A holder that dies lets go with its
// life.
//
// StorePlace holds it for the store it places.
//
// The lock also anchors the folder (platform/files.h): while it is held, the
// store's files and folders below it are reached from the folder opened here,
// never through a link. The lock file is no data: nothing reads it as a series
// or sets it aside.
#pragma once

#include <string>

#include "platform/files.h"

namespace tarn {

class FolderLock {
 public:
  static constexpr const char *kFileName = "manager.lock";

  // Opens the folder at path as spelt (made with its missing parents when
  // missing) and joins the holders of its lock for `segment`. Throws
  // std::runtime_error naming the folder when processes of another segment
  // hold it or left their store in it, and FileError when the folder or the
  // lock file cannot be had (another user's, a link in the lock file's
  // place).
  FolderLock(const std::string &path, const std::string &segment);
  ~FolderLock();
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

  // The folder opened, as the system knows it.
  const FolderId &folder() const { return identity_; }

 private:
  FolderId identity_;
  std::string path_;
  int folder_ = -1;
  int lock_ = -1;
};

}  // namespace tarn
