#include "platform/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/names.h"
#include "platform/posix_objects.h"

namespace tarn {
namespace {

std::atomic<FileFault> g_fileFault{nullptr};
std::atomic<bool> g_fileSync{true};
// The batch replaceFile hands its folder syncs to, if any.
thread_local FolderSyncs *t_folderSyncs = nullptr;
std::atomic<unsigned> g_tempCounter{0};
std::atomic<std::uint64_t> g_lookups{0};

void countLookup() {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
}

int fault(FileStep step, const std::string &path, unsigned long long offset,
          unsigned long *length) {
  const FileFault f = g_fileFault.load(std::memory_order_relaxed);
  return f ? f(step, path.c_str(), offset, length) : 0;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int syncDescriptor(int fd) {
  if (!g_fileSync.load(std::memory_order_relaxed)) return 0;
  return ::fsync(fd) == 0 ? 0 : errno;
}

std::string parentOf(const std::string &path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
  const std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- Anchored store folders ---------------------------------------------

struct Anchor {
  std::string path;  // as spelt, without trailing separators ("/" stays)
  int fd;
};

struct Anchors {
  std::mutex lock;
  std::vector<Anchor> list;
};

// Never destroyed: releases run from static destructors may still write
// files. Its vector's memory goes back whenever it empties, so unloading the
// library leaks nothing.
Anchors &anchors() {
  alignas(Anchors) static unsigned char storage[sizeof(Anchors)];
  static Anchors *const instance = new (storage) Anchors;
  return *instance;
}

// A fork() child must not find the list locked by a thread that is gone.
[[maybe_unused]] const int g_anchorForkHandlers =
    pthread_atfork([] { anchors().lock.lock(); }, [] { anchors().lock.unlock(); },
                   [] { anchors().lock.unlock(); });

std::string withoutTrailingSeparators(const std::string &path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  return path.substr(0, end + 1);
}

// The elements of path below the folder `anchor`, "." and empty ones left
// out and ".." taken back lexically (sound, since no element below an anchor
// may be a link). False when path is not below anchor, or climbs out of it.
bool elementsBelow(const std::string &anchor, const std::string &path,
                   std::vector<std::string> &elements) {
  if (path.compare(0, anchor.size(), anchor) != 0) return false;
  if (anchor != "/" && path.size() > anchor.size() && path[anchor.size()] != '/') return false;
  elements.clear();
  std::string::size_type at = anchor.size();
  while (at < path.size()) {
    std::string::size_type end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(at, end - at);
    at = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.empty()) return false;
      elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  return true;
}

// A copy of the descriptor of the deepest anchored folder that holds path,
// with the elements below it; -1 when none does.
int anchoredFolder(const std::string &path, std::string &anchorPath,
                   std::vector<std::string> &elements) {
  Anchors &a = anchors();
  std::lock_guard<std::mutex> guard(a.lock);
  const Anchor *best = nullptr;
  std::vector<std::string> below;
  for (const Anchor &anchor : a.list) {
    if ((!best || anchor.path.size() > best->path.size()) &&
        elementsBelow(anchor.path, path, below)) {
      best = &anchor;
      elements.swap(below);
    }
  }
  if (!best) return -1;
  const int fd = ::fcntl(best->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw FileError(best->path, errno, "opening folder");
  anchorPath = best->path;
  return fd;
}

// --- Folders --------------------------------------------------------------

void checkOwner(int fd, const std::string &path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw FileError(path, errno, "examining folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw FileError(
        "folder \"" + path + "\" belongs to user " + describeUser(st.st_uid) + ", not to us",
        EPERM);
}

bool isLink(int folder, const std::string &name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

[[noreturn]] void refuseLink(const std::string &path) {
  throw FileError("\"" + path + "\" is a symbolic link, which the store never follows", ELOOP);
}

// Makes folder and its missing parents; each one made is synced in its
// parent, so that a file renamed into it later cannot vanish with it.
void makeFolders(const std::string &folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw FileError(folder, ENOTDIR, "making folder");
    return;
  }
  const std::string parent = parentOf(folder);
  if (parent != folder) makeFolders(parent);
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    throw FileError(folder, errno, "making folder");
  Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw FileError(parent, errno, "opening folder");
  if (const int error = syncDescriptor(dir.get())) throw FileError(parent, error, "syncing folder");
}

// Opens folder element by element below the anchored folder open on `at`
// (which it takes), never through a link; made when missing and `make`.
// -1 when missing (or a file in its place) and not to be made.
int openBelow(Descriptor &at, std::string path, const std::vector<std::string> &elements,
              bool make) {
  for (const std::string &element : elements) {
    const std::string parent = path;
    path += "/" + element;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at.get(), element.c_str(), flags);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.get(), element.c_str(), 0777) != 0 && errno != EEXIST)
        throw FileError(path, errno, "making folder");
      if (const int error = syncDescriptor(at.get()))
        throw FileError(parent, error, "syncing folder");
      fd = ::openat(at.get(), element.c_str(), flags);
    }
    if (fd < 0) {
      const int error = errno;
      // O_NOFOLLOW with O_DIRECTORY says ENOTDIR for a link.
      if (isLink(at.get(), element)) refuseLink(path);
      if (!make && (error == ENOENT || error == ENOTDIR)) return -1;
      throw FileError(path, error, "opening folder");
    }
    at.reset(fd);
    checkOwner(fd, path);
  }
  return at.release();
}

// Opens a folder to work in, made with its missing parents when `make`; -1
// when it is missing and not to be made.
int openFolder(const std::string &folder, bool make) {
  std::string anchorPath;
  std::vector<std::string> elements;
  Descriptor at(anchoredFolder(folder, anchorPath, elements));
  if (at.get() >= 0) return openBelow(at, anchorPath, elements, make);
  if (make) makeFolders(folder);
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (!make && (errno == ENOENT || errno == ENOTDIR)) return -1;
    throw FileError(folder, errno, "opening folder");
  }
  checkOwner(dir.get(), folder);
  return dir.release();
}

// --- Lock files -------------------------------------------------------------

enum LockByte : off_t {
  kHolderByte = 0,  // shared by every holder; exclusive only for one alone
  kGateByte = 1,    // exclusive while one joins: the record is read or written
};

using posix::setLock;

std::string readAll(int fd, const std::string &path) {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, errno, "reading");
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

std::string firstLine(const std::string &record) {
  return record.substr(0, record.find('\n'));
}

void writeAll(int fd, const std::string &path, const FilePart *parts, std::size_t count) {
  unsigned long long offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char *p = static_cast<const char *>(parts[i].data);
    std::size_t left = parts[i].size;
    while (left > 0) {
      unsigned long length = static_cast<unsigned long>(left);
      if (const int error = fault(FileStep::kWrite, path, offset, &length))
        throw FileError(path, error, "writing");
      if (length == 0 || length > left) length = static_cast<unsigned long>(left);
      const ssize_t n = ::write(fd, p, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError(path, errno, "writing");
      }
      if (n == 0) throw FileError(path, ENOSPC, "writing");
      p += n;
      left -= static_cast<std::size_t>(n);
      offset += static_cast<unsigned long long>(n);
    }
  }
}

}  // namespace

FileError::FileError(const std::string &path, int error, const char *doing)
    : std::runtime_error(std::string(doing) + " \"" + path + "\": " + std::strerror(error)),
      error_(error) {}

FileError::FileError(const std::string &message, int error)
    : std::runtime_error(message), error_(error) {}

void replaceFile(const std::string &folder, const std::string &name, const FilePart *parts,
                 std::size_t count) {
  const std::string path = folder + "/" + name;
  Descriptor dir(openFolder(folder, true));

  // The old file's permissions carry over; a new file gets the default.
  mode_t mode = 0666;
  bool keepMode = false;
  struct stat old;
  if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    keepMode = true;
  }

  // A name no reader takes for data: it starts with a dot and ends in ".tmp".
  std::string temp;
  Descriptor file;
  for (int attempt = 0; file.get() < 0; ++attempt) {
    temp = "." + name + "." + std::to_string(::getpid()) + "." +
           std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
    const int fd = ::openat(dir.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    if (errno != EEXIST || attempt > 100) throw FileError(folder + "/" + temp, errno, "creating");
  }
  try {
    if (keepMode && ::fchmod(file.get(), mode) != 0)
      throw FileError(path, errno, "setting mode of");
    writeAll(file.get(), path, parts, count);
    if (int error = fault(FileStep::kSync, path, 0, nullptr))
      throw FileError(path, error, "syncing");
    if (const int error = syncDescriptor(file.get())) throw FileError(path, error, "syncing");
    if (::close(file.release()) != 0) throw FileError(path, errno, "closing");
    if (int error = fault(FileStep::kRename, path, 0, nullptr))
      throw FileError(path, error, "renaming");
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
      throw FileError(path, errno, "renaming");
  } catch (...) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
  if (int error = fault(FileStep::kRenamed, path, 0, nullptr))
    throw FileError(folder, error, "syncing folder");
  if (FolderSyncs *batch = t_folderSyncs) {
    if (std::find(batch->folders_.begin(), batch->folders_.end(), folder) == batch->folders_.end())
      batch->folders_.push_back(folder);
    return;
  }
  if (const int error = syncDescriptor(dir.get())) throw FileError(folder, error, "syncing folder");
}

FolderSyncs::FolderSyncs() : outer_(t_folderSyncs) {
  t_folderSyncs = this;
}

FolderSyncs::~FolderSyncs() {
  try {
    sync();
  } catch (const std::exception &) {
  }
  t_folderSyncs = outer_;
}

void FolderSyncs::sync() {
  std::vector<std::string> folders;
  folders.swap(folders_);
  if (outer_ != nullptr) {
    for (std::string &folder : folders)
      if (std::find(outer_->folders_.begin(), outer_->folders_.end(), folder) ==
          outer_->folders_.end())
        outer_->folders_.push_back(std::move(folder));
    return;
  }
  std::unique_ptr<FileError> first;
  for (const std::string &folder : folders) {
    try {
      Descriptor dir(openFolder(folder, false));
      if (dir.get() < 0) continue;
      if (const int error = syncDescriptor(dir.get()))
        throw FileError(folder, error, "syncing folder");
    } catch (const FileError &e) {
      if (!first) first = std::make_unique<FileError>(e);
    }
  }
  if (first) throw *first;
}

std::uint64_t fileLookups() {
  return g_lookups.load(std::memory_order_relaxed);
}

bool pathExists(const std::string &path) {
  countLookup();
  try {
    Descriptor dir(openFolder(parentOf(path), false));
    struct stat st;
    return dir.get() >= 0 &&
           ::fstatat(dir.get(), nameOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const FileError &) {
    return false;
  }
}

bool readWholeFile(const std::string &path, std::string &out) {
  FileReader file;
  if (!file.open(path)) return false;
  out.resize(file.size());
  std::size_t have = file.read(0, &out[0], out.size());
  out.resize(have);
  // Whatever came after its size was taken, should it have grown since.
  char more[4096];
  while (const std::size_t n = file.read(have, more, sizeof more)) {
    out.append(more, n);
    have += n;
  }
  return true;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const std::string &path) {
  countLookup();
  // No folder for it: nothing was ever saved there.
  Descriptor dir(openFolder(parentOf(path), false));
  if (dir.get() < 0) return false;
  const std::string name = nameOf(path);
  // Non-blocking: a FIFO put in a file's place must not hang the store.
  Descriptor file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    if (errno == ELOOP) refuseLink(path);
    throw FileError(path, errno, "opening");
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw FileError(path, errno, "reading");
  if (!S_ISREG(st.st_mode)) throw FileError(path, EISDIR, "reading");
  if (fd_ >= 0) ::close(fd_);
  fd_ = file.release();
  size_ = static_cast<std::size_t>(st.st_size);
  path_ = path;
  return true;
}

std::size_t FileReader::read(std::size_t offset, void *into, std::size_t n) {
  char *to = static_cast<char *>(into);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, to + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(path_, errno, "reading");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::string moveAside(const std::string &folder, const std::string &name, const std::string &aside,
                      const char *tag) {
  Descriptor dir(openFolder(folder, false));
  if (dir.get() < 0) throw FileError(folder + "/" + name, ENOENT, "setting aside");
  const std::string asideFolder = folder + "/" + aside;
  Descriptor asideDir(openFolder(asideFolder, true));
  const std::string base = name + "." + tag + "." + std::to_string(std::time(nullptr));
  for (int n = 0;; ++n) {
    const std::string target = n == 0 ? base : base + "." + std::to_string(n);
    // RENAME_NOREPLACE: never over something set aside before.
    if (::renameat2(dir.get(), name.c_str(), asideDir.get(), target.c_str(), RENAME_NOREPLACE) ==
        0) {
      syncDescriptor(asideDir.get());
      syncDescriptor(dir.get());
      return asideFolder + "/" + target;
    }
    if (errno != EEXIST || n > 1000) throw FileError(folder + "/" + name, errno, "setting aside");
  }
}

int openOwnFolder(const std::string &path) {
  makeFolders(path);
  Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw FileError(path, errno, "opening folder");
  checkOwner(dir.get(), path);
  return dir.release();
}

void anchorStoreFolder(const std::string &path, int folder) {
  Descriptor copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) throw FileError(path, errno, "opening folder");
  Anchors &a = anchors();
  std::lock_guard<std::mutex> guard(a.lock);
  a.list.push_back(Anchor{withoutTrailingSeparators(path), copy.get()});
  copy.release();
}

void unanchorStoreFolder(const std::string &path) {
  const std::string key = withoutTrailingSeparators(path);
  Anchors &a = anchors();
  std::lock_guard<std::mutex> guard(a.lock);
  for (auto it = a.list.begin(); it != a.list.end(); ++it) {
    if (it->path != key) continue;
    ::close(it->fd);
    a.list.erase(it);
    if (a.list.empty()) std::vector<Anchor>().swap(a.list);
    return;
  }
}

// The protocol, with open-file-description locks (per open, dropped by the
// kernel when the holder dies): a joiner takes the gate, tries the holder
// byte exclusively; alone, it writes its record and shares the byte, else it
// reads the record and shares the byte only under the same key. The gate
// keeps readers off a record being written.
int joinLockFile(int folder, const std::string &folderPath, const std::string &name,
                 const std::string &record, std::string *theirs,
                 const std::function<bool(const std::string &left)> &refuseLeft) {
  const std::string path = folderPath + "/" + name;
  Descriptor file(
      ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    if (errno == ELOOP) refuseLink(path);
    throw FileError(path, errno, "opening");
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw FileError(path, errno, "examining");
  if (!S_ISREG(st.st_mode)) throw FileError("\"" + path + "\" is not a regular file", EINVAL);
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw FileError(
        "file \"" + path + "\" belongs to user " + describeUser(st.st_uid) + ", not to us", EPERM);
  if (!setLock(file.get(), kGateByte, F_WRLCK, true)) throw FileError(path, errno, "locking");
  if (setLock(file.get(), kHolderByte, F_WRLCK, false)) {
    if (refuseLeft) {
      std::string left = readAll(file.get(), path);
      if (refuseLeft(left)) {
        *theirs = std::move(left);
        return -1;
      }
    }
    if (::ftruncate(file.get(), 0) != 0) throw FileError(path, errno, "writing");
    for (std::size_t done = 0; done < record.size();) {
      const ssize_t n = ::pwrite(file.get(), record.data() + done, record.size() - done,
                                 static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw FileError(path, n < 0 ? errno : ENOSPC, "writing");
      done += static_cast<std::size_t>(n);
    }
  } else {
    if (errno != EAGAIN && errno != EACCES) throw FileError(path, errno, "locking");
    std::string held = readAll(file.get(), path);
    if (firstLine(held) != firstLine(record)) {
      *theirs = std::move(held);
      return -1;  // closing the file lets go of the gate
    }
  }
  // Shared: a downgrade, or alongside other sharers (nobody else can hold
  // it exclusively without the gate).
  if (!setLock(file.get(), kHolderByte, F_RDLCK, false)) throw FileError(path, errno, "locking");
  setLock(file.get(), kGateByte, F_UNLCK, false);
  return file.release();
}

FolderId folderAt(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool folderOpenOn(int folder, FolderId &id) {
  struct stat st;
  if (::fstat(folder, &st) != 0) return false;
  id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

bool resolvedPath(const std::string &path, std::string &resolved) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return false;
  resolved = buffer;
  return true;
}

std::string workingFolder() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace tarn

void setFileFaultForTesting(FileFault fault) {
  tarn::g_fileFault.store(fault);
}

void setFileSyncForTesting(bool sync) {
  tarn::g_fileSync.store(sync);
}
