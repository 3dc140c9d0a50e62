// Files of the store on disk. Written so that a crash at any byte leaves
// every file either old or new and whole, and never through a symbolic link.
//
// Folders. A store's own folder is reached by its path as the caller spells
// it, links and all: that spelling is the user's. While the folder is
// anchored (anchorStoreFolder), everything below it is reached from the
// descriptor taken then, one element at a time, and no link is followed
// there: a link in place of a folder or file is refused (or, when a file is
// written, replaced), its target untouched. Paths below no anchored folder
// are reached as given up to their last folder. Every folder worked in, and
// every one on the way below an anchored folder, must belong to the caller or
// to root; another user's is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {

// A file operation that failed: what() names the file and the system's reason.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string &path, int error, const char *doing);
  // A refusal of the store's own (a link, another user's folder): the whole text.
  FileError(const std::string &message, int error);
  int error() const { return error_; }

 private:
  int error_;
};

struct FilePart {
  const void *data;
  std::size_t size;
};

// Replaces folder/name with the parts, one after the other: they go to a new
// file beside it (created exclusively, never through a link), which is synced,
// renamed over name, and the folder synced. Missing folders are made first,
// each synced in its parent. The new file gets the old one's mode, or the
// default for a new file. Throws FileError; the old file is then untouched.
void replaceFile(const std::string &folder, const std::string &name, const FilePart *parts,
                 std::size_t count);

// While one lives on the calling thread, replaceFile leaves the sync of the
// folder a file was renamed in to it, and sync() syncs every such folder
// once: a batch of files in a few folders costs a folder sync per folder, not
// per file. Each file is still synced before its rename, so a crash leaves
// every file old or new and whole; a file renamed but not yet synced in its
// folder may come back old. Whatever must not be newer than the batch (the
// file that names them) is written after sync(). Batches nest: an inner one
// hands its folders to the outer. Destroyed unsynced (an exception on its
// way), it syncs what it holds, errors ignored.
class FolderSyncs {
 public:
  FolderSyncs();
  ~FolderSyncs();
  FolderSyncs(const FolderSyncs &) = delete;
  FolderSyncs &operator=(const FolderSyncs &) = delete;
  // Throws FileError for the first folder that fails; the rest are synced.
  void sync();
  // Folders waiting: for tests.
  std::size_t waiting() const { return folders_.size(); }

 private:
  friend void replaceFile(const std::string &, const std::string &, const FilePart *, std::size_t);
  std::vector<std::string> folders_;
  FolderSyncs *outer_;
};

// Whether path names anything (a link is not followed). False also when its
// folder cannot be reached (missing, a link, another user's).
bool pathExists(const std::string &path);

// Looks for a file this process made: pathExists, and every read of a whole
// file whether it found one or not. Each costs a walk to the file's folder
// and a few system calls; tests and benchmarks count them here.
std::uint64_t fileLookups();

// Reads the whole regular file at path, never through a link, into a buffer
// of its size. False when there is no such file (or its folder is none);
// throws FileError when it cannot be read, is a link, or its folder is a
// link or another user's.
bool readWholeFile(const std::string &path, std::string &out);

// A regular file opened for reading as readWholeFile opens one, so that its
// bytes can go straight where the caller keeps them, with no copy between.
class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader &) = delete;
  FileReader &operator=(const FileReader &) = delete;

  // False, with nothing open, when there is no such file (or its folder is
  // none). Throws FileError as readWholeFile does.
  bool open(const std::string &path);
  // Its size when it was opened.
  std::size_t size() const { return size_; }
  // Up to n bytes from offset on; fewer only where the file ends. Throws
  // FileError.
  std::size_t read(std::size_t offset, void *into, std::size_t n);

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  std::string path_;
};

// Moves folder/name to folder/aside (made when missing) under a name of its
// own, "<name>.<tag>.<seconds since 1970>" plus a number when that is taken,
// and gives that path. Throws FileError.
std::string moveAside(const std::string &folder, const std::string &name, const std::string &aside,
                      const char *tag);

// A folder as the system knows it: its device and inode (device 0: none).
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// The folder at path as it stands now; device 0 when there is none (or not a
// folder there). Nothing is made.
FolderId folderAt(const std::string &path);
// The folder open on the descriptor; false when it cannot be looked at.
bool folderOpenOn(int folder, FolderId &id);
// The path as the system resolves it, links and dots gone; false when it
// cannot (a part of it missing).
bool resolvedPath(const std::string &path, std::string &resolved);
// The working folder of the process; empty when it cannot be had.
std::string workingFolder();
// Closes a descriptor this layer handed out (openOwnFolder, joinLockFile).
void closeDescriptor(int fd);

// Opens the folder at path as spelt, made with its missing parents when
// missing, and gives its descriptor (close-on-exec; the caller closes it).
// Throws FileError, also when it is another user's.
int openOwnFolder(const std::string &path);

// From now on, paths below `path` are reached through `folder`, a descriptor
// of it (copied; the caller keeps its own), until unanchorStoreFolder with the
// same path. A path below two anchored folders goes by the deeper.
void anchorStoreFolder(const std::string &path, int folder);
void unanchorStoreFolder(const std::string &path);

// Joins the holders of the lock file `name` in the folder open on `folder`
// (folderPath names it in messages). The file is made when missing; a link or
// anything but a regular file of the caller or root in its place is refused.
// Holders agree on a key, the first line of their record: when nobody holds
// the file the caller becomes its first holder and writes `record` over the
// one left there, unless refuseLeft (when given) refuses that one; when
// others hold it under the same key the caller joins them. Returns the
// file's descriptor, whose closing ends the hold (a process that dies lets
// go of its holds); -1 when others hold it under another key, or the record
// left was refused, with that record in *theirs. Throws FileError.
int joinLockFile(int folder, const std::string &folderPath, const std::string &name,
                 const std::string &record, std::string *theirs,
                 const std::function<bool(const std::string &left)> &refuseLeft = nullptr);

}  // namespace tarn
