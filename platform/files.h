// Files of the store on disk. Written so that a crash at any byte leaves
// every file either old or new and whole, and never through a symbolic link.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tarn {

// A file operation that failed: what() names the file and the system's reason.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string &path, int error, const char *doing);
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

// Whether path names anything (a link is not followed).
bool pathExists(const std::string &path);

// Reads the whole regular file at path, never through a link at its last
// element. False when there is no such file (or its folder is none); throws FileError when it
// cannot be read.
bool readWholeFile(const std::string &path, std::string &out);

// Moves folder/name to folder/aside (made when missing) under a name of its
// own, "<name>.<tag>.<seconds since 1970>" plus a number when that is taken,
// and gives that path. Throws FileError.
std::string moveAside(const std::string &folder, const std::string &name, const std::string &aside,
                      const char *tag);

}  // namespace tarn
