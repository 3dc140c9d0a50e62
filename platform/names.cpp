/*
 * Maps platform object names onto POSIX shared-memory names and paths, and checks who owns what
 * sits there. Every other function here goes through posixObjectName. openOwnObject keeps a
 * descriptor only for a regular file of the effective user, and foreignOwnerOf words the refusal
 * for the same two cases.
 */
#include "platform/names.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeadChars = 200;
constexpr std::size_t kTailChars = 8;

// FNV-1a over the bytes in the order given; two runs with different order and
// basis give 128 bits that no two names of one machine share in practice.
std::uint64_t fnv1a(const unsigned char *begin, std::size_t n, std::uint64_t basis, bool reverse) {
  // Each byte is xored in, then multiplied by the 64-bit FNV prime; reverse walks the bytes from
  // the last one.
  std::uint64_t hash = basis;
  for (std::size_t i = 0; i < n; ++i) {
    hash ^= begin[reverse ? n - 1 - i : i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void appendHex(std::string &out, std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  // Sixteen digits, most significant first, leading zeros kept, so each hash adds exactly 16
  // characters.
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

}  // namespace

std::string posixObjectName(const char *name) {
  std::string file(name ? name : "");
  for (char &c : file)
    if (c == '\\') c = '.';
  // Example: a 300-character name becomes 200 + 1 + 32 + 8 = 241 characters, under NAME_MAX; a
  // null name leaves file empty, so strlen never sees it.
  if (file.size() > NAME_MAX) {
    // The hashes cover the caller's bytes, backslashes and all; n equals file.size().
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    const std::size_t n = std::strlen(name);
    std::string shortName = file.substr(0, kHeadChars);
    shortName += '~';
    appendHex(shortName, fnv1a(bytes, n, 0xcbf29ce484222325ull, false));
    appendHex(shortName, fnv1a(bytes, n, 0x84222325cbf29ce4ull, true));
    shortName += file.substr(file.size() - kTailChars);
    file = std::move(shortName);
  }
  return "/" + file;
}

std::string posixObjectPath(const char *name) {
  return objectFolder() + posixObjectName(name);
}

const char *objectFolder() {
  return "/dev/shm";
}

long long objectSpaceFree() {
  struct statvfs st;
  if (statvfs(objectFolder(), &st) != 0) return -1;
  // f_bavail counts blocks free to unprivileged callers; times the fragment size gives bytes.
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

std::string describeUser(unsigned uid) {
  const std::string id = std::to_string(uid);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry;
  passwd *found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0')
    return id;
  return std::string(found->pw_name) + " (" + id + ")";
}

std::string foreignOwnerOf(const char *name) {
  const std::string path = posixObjectPath(name);
  struct stat st;
  // lstat, so a link is described itself, not its target; nothing there gives empty.
  if (lstat(path.c_str(), &st) != 0) return std::string();
  if (!S_ISREG(st.st_mode))
    return "shared object \"" + path +
           "\" is not a shared-memory object of this store; it belongs to user " +
           describeUser(st.st_uid);
  if (st.st_uid == geteuid()) return std::string();
  return "shared object \"" + path + "\" belongs to user " + describeUser(st.st_uid) +
         ", not to us";
}

namespace {

bool isOwnObject(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

int openOwnObject(const std::string &posixName, int flags, mode_t mode) {
  // O_NONBLOCK keeps a FIFO from waiting for its other end and O_NOFOLLOW refuses a link, before
  // anything is checked.
  const int fd =
      shm_open(posixName.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  struct stat st;
  if (fd < 0) {
    // A link (ELOOP), a socket (ENXIO), a folder (EISDIR) and the like are
    // refused as what they are, not as whatever open made of them.
    const int error = errno;
    // Missing or already existing keeps open's errno, which becomeHolder branches on; otherwise
    // anything there that is not the caller's plain object becomes EACCES.
    errno = error != ENOENT && error != EEXIST &&
                    lstat((std::string(objectFolder()) + posixName).c_str(), &st) == 0 &&
                    !isOwnObject(st)
                ? EACCES
                : error;
    return -1;
  }
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!isOwnObject(st)) {
    error = EACCES;
  } else {
    const int status = fcntl(fd, F_GETFL);
    // Only after the check is O_NONBLOCK cleared, so later reads and writes block as usual.
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

bool readObjectBytes(const char *name, unsigned offset, void *bytes, unsigned length) {
  const int fd = openOwnObject(posixObjectName(name), O_RDONLY);
  if (fd < 0) return false;
  // A short read, the object ending before offset plus length, counts as failure.
  const bool read =
      pread(fd, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  close(fd);
  return read;
}

bool readObjectWord(const char *name, unsigned offset, std::uint32_t *word) {
  return readObjectBytes(name, offset, word, sizeof *word);
}
