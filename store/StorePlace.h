// Where a store lives, as this process opened it: the path as spelt (which
// names the segment and its kernel objects), the store folder it reads (none
// for a store in memory only), that folder held open and locked, what the
// system knows it as, and where the store's files lie in it. Process memory
// only: the segment holds paths, which are only ever compared with these.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "shm/FolderIdentity.h"

namespace tarn {

class FolderLock;

class StorePlace {
 public:
  // The store's own file and the folder of its series' folders.
  static constexpr const char *kStoreFile = "manager.ser";
  static constexpr const char *kSeriesFolder = "series";
  // Where files that cannot be used go, inside the store folder.
  static constexpr const char *kAsideFolder = "aside";

  // A path that begins so names a store in memory only.
  static constexpr const char *kNullPath = "null:\\";

  // path as the caller gave it; one that begins with kNullPath is a store in
  // memory only. Touches nothing.
  explicit StorePlace(const std::string &path);
  ~StorePlace();
  StorePlace(const StorePlace &) = delete;
  StorePlace &operator=(const StorePlace &) = delete;

  const std::string &spelling() const { return spelling_; }
  // The store folder as spelt; empty for a store in memory only.
  const std::string &folder() const { return folder_; }
  // The names of the segment and of its side section.
  std::string segmentName() const;
  std::string journalName() const;

  // Opens the folder (made when missing) and joins the holders of its lock
  // for this segment: see FolderLock. Nothing for a store in memory only.
  void holdFolder();
  // The hold, for whoever must keep it as long as the segment's context.
  std::shared_ptr<FolderLock> folderHold() const { return hold_; }
  // The folder held; device 0 while none is.
  const FolderIdentity &identity() const { return identity_; }
  // The folder this spelling names as it stands now; device 0 when there is
  // none. Nothing is made.
  static FolderIdentity identify(const std::string &folder);

  // The one rule for the store's files: a series' block files lie in
  // "<store folder>/series/<id>". Empty for a store without folder.
  static boost::filesystem::path seriesFolder(const boost::filesystem::path &store,
                                              const std::string &id);
  static boost::filesystem::path seriesFolder(const boost::filesystem::path &store,
                                              std::int32_t id) {
    return seriesFolder(store, std::to_string(id));
  }
  // The same under the folder of this place, id as a series folder spells it.
  boost::filesystem::path seriesFolder(const std::string &id) const {
    return seriesFolder(boost::filesystem::path(folder_), id);
  }
  static boost::filesystem::path seriesFolders(const boost::filesystem::path &store) {
    return store / kSeriesFolder;
  }
  static boost::filesystem::path storeFile(const boost::filesystem::path &store) {
    return store / kStoreFile;
  }

  // The place of the store this process has open (set and cleared by the
  // Manager's attach and last release, under its process lock), or a place
  // of no path (no folder, spelt empty) when none is. Read only where an
  // operation starts; what it calls is handed the place.
  static const StorePlace &openedOrNone();
  static void setOpened(std::unique_ptr<StorePlace> place);

 private:
  std::string spelling_;
  std::string folder_;
  std::shared_ptr<FolderLock> hold_;
  FolderIdentity identity_;
};

}  // namespace tarn
