#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fault_injection.h"

namespace tarn {
namespace {

std::atomic<FileFault> g_fileFault{nullptr};
std::atomic<bool> g_fileSync{true};
std::atomic<unsigned> g_tempCounter{0};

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

void replaceFile(const std::string &folder, const std::string &name, const FilePart *parts,
                 std::size_t count) {
  const std::string path = folder + "/" + name;
  makeFolders(folder);
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw FileError(folder, errno, "opening folder");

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
  if (const int error = syncDescriptor(dir.get())) throw FileError(folder, error, "syncing folder");
}

bool pathExists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool readWholeFile(const std::string &path, std::string &out) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    // No file, or no folder for it: nothing was ever saved there.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw FileError(path, errno, "opening");
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw FileError(path, errno, "reading");
  if (!S_ISREG(st.st_mode)) throw FileError(path, EISDIR, "reading");
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, errno, "reading");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string moveAside(const std::string &folder, const std::string &name, const std::string &aside,
                      const char *tag) {
  const std::string asideFolder = folder + "/" + aside;
  makeFolders(asideFolder);
  const std::string base = name + "." + tag + "." + std::to_string(std::time(nullptr));
  for (int n = 0;; ++n) {
    const std::string target = asideFolder + "/" + (n == 0 ? base : base + "." + std::to_string(n));
    // RENAME_NOREPLACE: never over something set aside before.
    if (::renameat2(AT_FDCWD, (folder + "/" + name).c_str(), AT_FDCWD, target.c_str(),
                    RENAME_NOREPLACE) == 0) {
      Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() >= 0) syncDescriptor(dir.get());
      return target;
    }
    if (errno != EEXIST || n > 1000) throw FileError(folder + "/" + name, errno, "setting aside");
  }
}

}  // namespace tarn

void setFileFaultForTesting(FileFault fault) {
  tarn::g_fileFault.store(fault);
}

void setFileSyncForTesting(bool sync) {
  tarn::g_fileSync.store(sync);
}
